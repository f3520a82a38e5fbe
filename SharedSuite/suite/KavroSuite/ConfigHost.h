#pragma once

#include <cstdint>
#include <string>

namespace Kavro {
namespace Config {

// "host<sep>port": the host up to the first separator and, when the next field converts
// completely to an integer, the port (the default otherwise).
class Host {
public:
    Host(const std::string& text, int defaultPort, char separator);

    // host ":" port "/"
    std::string to_string() const;
    operator std::string() const { return to_string(); }

    std::string host;
    int32_t port;
};

}  // namespace Config
}  // namespace Kavro
