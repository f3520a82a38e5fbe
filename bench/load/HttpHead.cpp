/*
 * Parses the few response-head fields the load commands use and builds their requests. parseHead
 * reads the status code from fixed columns of the status line. It then scans each following line
 * for Content-Length and Connection, comparing header names case-insensitively.
 */
#include "HttpHead.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace kavro_load
{
namespace
{
std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}
} // namespace

ResponseHead parseHead(const std::string& head)
{
    ResponseHead parsed;
    std::size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    // Twelve characters ensure that columns 9 to 11 exist: "HTTP/1.1 200 OK" gives 200.
    if (statusLine.compare(0, 5, "HTTP/") != 0 || statusLine.size() < 12)
        throw std::runtime_error("bad status line: " + statusLine);
    parsed.status = std::stoi(statusLine.substr(9, 3));
    // HTTP/1.0 defaults to close; a later Connection: keep-alive header still clears it.
    if (statusLine.compare(0, 8, "HTTP/1.0") == 0)
        parsed.close = true;
    // The loop ends when only a final CRLF remains; lines without a colon are skipped.
    while (lineEnd != std::string::npos && lineEnd + 2 < head.size())
    {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string name = lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        if (name == "content-length")
            parsed.contentLength = std::stoll(value);
        else if (name == "connection")
        {
            const std::string token = lower(value);
            // close is tested first, so a value naming both tokens leaves the connection closed.
            if (token.find("close") != std::string::npos)
                parsed.close = true;
            else if (token.find("keep-alive") != std::string::npos)
                parsed.close = false;
        }
    }
    return parsed;
}

std::string httpRequest(const HttpSettings& settings, const std::string& method)
{
    return method + " " + settings.path + " HTTP/1.1\r\nHost: " + settings.host +
           "\r\nUser-Agent: kavro-load\r\nAccept: */*\r\n\r\n";
}
} // namespace kavro_load
