/*
 * Parses a host text made of a host, a separator and a port into the host and an optional port,
 * and prints it back with a colon and a trailing slash whatever separator was parsed.
 */
#include "KavroSuite/ConfigHost.h"

#include <boost/lexical_cast.hpp>

namespace Kavro {
namespace Config {

Host::Host(const std::string& text, int defaultPort, char separator) : port(defaultPort) {
    const std::string::size_type first = text.find(separator);
    host = text.substr(0, first);
    if (first == std::string::npos) {
        return;
    }
    const std::string::size_type second = text.find(separator, first + 1);
    const std::string field =
        text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    int32_t converted = 0;
    // An empty or non-numeric field fails to convert and keeps the default; with ':' as separator,
    // "box:80a" keeps the default while "box:8080:x" gives 8080.
    if (boost::conversion::try_lexical_convert(field, converted)) {
        port = converted;
    }
}

std::string Host::to_string() const { return host + ":" + std::to_string(port) + "/"; }

}  // namespace Config
}  // namespace Kavro
