#pragma once

#include <cstdint>
#include <string>

namespace Kavro {
namespace Config {

// A URL split into scheme, host, port, path (through the last "/") and file; the query is
// dropped. A text that is not such a URL leaves every text empty and keeps the default port.
class Url {
public:
    Url(const std::string& text, int defaultPort);

    // scheme "://" host ":" port path file
    std::string to_string() const;
    operator std::string() const { return to_string(); }

    std::string scheme;
    std::string host;
    std::string path;
    std::string file;
    // The given text (query included) up to the first occurrence of the file part.
    std::string base;
    int32_t port;
};

}  // namespace Config
}  // namespace Kavro
