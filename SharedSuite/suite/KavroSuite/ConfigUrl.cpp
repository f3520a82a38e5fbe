#include "KavroSuite/ConfigUrl.h"

#include <regex>

#include <boost/lexical_cast.hpp>

namespace Kavro {
namespace Config {

Url::Url(const std::string& text, int defaultPort) : port(defaultPort) {
    static const std::regex expression(R"(^([a-zA-Z]+)://([^/:]+)[:]?(\d*)((?:[^/]*/)+)(.*)$)");
    const std::string working = text.substr(0, text.find('?'));
    std::smatch match;
    if (!std::regex_match(working, match, expression)) {
        return;
    }
    scheme = match[1].str();
    host = match[2].str();
    int32_t converted = 0;
    port = boost::conversion::try_lexical_convert(match[3].str(), converted) ? converted : 80;
    path = match[4].str();
    file = match[5].str();
    base = text.substr(0, text.find(file));
}

std::string Url::to_string() const {
    return scheme + "://" + host + ":" + std::to_string(port) + path + file;
}

}  // namespace Config
}  // namespace Kavro
