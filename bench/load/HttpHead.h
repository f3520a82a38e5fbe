// What the HTTP transfer commands share: their settings, the requests they
// send and the parts of a response head they look at.
#pragma once

#include <cstdint>
#include <string>

namespace kavro_load
{
struct HttpSettings
{
    std::string host;
    uint16_t port = 0;
    std::string path;
    int64_t chunk = 0;
    std::size_t buffer = 0;
};

struct ResponseHead
{
    int status = 0;
    int64_t contentLength = -1;
    bool close = false;
};

// A response head (status line and header lines, without the empty line);
// throws on a malformed status line.
ResponseHead parseHead(const std::string& head);

// Bodiless GET or HEAD request for the settings' path on a keep-alive connection.
std::string httpRequest(const HttpSettings& settings, const std::string& method);

// Responses whose head grows past this without ending are refused.
constexpr std::size_t MAX_RESPONSE_HEAD = 65536;
} // namespace kavro_load
