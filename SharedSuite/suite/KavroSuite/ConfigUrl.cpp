#include "KavroSuite/ConfigUrl.h"

#include <boost/lexical_cast.hpp>

namespace Kavro {
namespace Config {

namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Splits the text as the expression
//   ^([a-zA-Z]+)://([^/:]+)[:]?(\d*)((?:[^/]*/)+)(.*)$
// matched against the whole text does: scheme letters, "://", a host without "/" or ":",
// an optional ":", the digits of the port, the path through the last "/", and the file.
Url::Url(const std::string& text, int defaultPort) : port(defaultPort) {
    const std::string working = text.substr(0, text.find('?'));
    const std::string::size_type n = working.size();

    std::string::size_type i = 0;
    while (i < n && isAsciiLetter(working[i])) {
        ++i;
    }
    if (i == 0 || working.compare(i, 3, "://") != 0) {
        return;
    }
    const std::string::size_type schemeEnd = i;
    i += 3;
    const std::string::size_type hostStart = i;
    while (i < n && working[i] != '/' && working[i] != ':') {
        ++i;
    }
    if (i == hostStart) {
        return;
    }
    const std::string::size_type hostEnd = i;
    if (i < n && working[i] == ':') {
        ++i;
    }
    const std::string::size_type portStart = i;
    while (i < n && isDigit(working[i])) {
        ++i;
    }
    const std::string::size_type portEnd = i;
    const std::string::size_type lastSlash = working.rfind('/');
    if (lastSlash == std::string::npos || lastSlash < portEnd) {
        return;
    }

    scheme = working.substr(0, schemeEnd);
    host = working.substr(hostStart, hostEnd - hostStart);
    int32_t converted = 0;
    port = boost::conversion::try_lexical_convert(working.substr(portStart, portEnd - portStart), converted)
               ? converted
               : 80;
    path = working.substr(portEnd, lastSlash + 1 - portEnd);
    file = working.substr(lastSlash + 1);
    base = text.substr(0, text.find(file));
}

std::string Url::to_string() const {
    return scheme + "://" + host + ":" + std::to_string(port) + path + file;
}

}  // namespace Config
}  // namespace Kavro
