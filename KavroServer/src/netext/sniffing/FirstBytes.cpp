#include "netext/sniffing/FirstBytes.h"

#include "netext/framing/FieldNames.h"

#include <algorithm>

namespace
{
// The methods the HTTP server answers, each followed by its blank.
constexpr std::string_view METHODS[] = {"GET ",    "HEAD ",    "POST ",    "PUT ",   "DELETE ",
                                        "CONNECT ", "OPTIONS ", "TRACE ",   "PATCH "};
constexpr std::string_view WEBSOCKET = "GET /ws";
constexpr std::string_view POLICY_REQUEST = "<policy-file-request/>";

bool isProperPrefixOf(std::string_view bytes, std::string_view whole)
{
    return bytes.size() < whole.size() && whole.substr(0, bytes.size()) == bytes;
}

bool startsWith(std::string_view bytes, std::string_view start)
{
    return bytes.substr(0, start.size()) == start;
}

// Whether a field line of the head (any line after the first) names a
// field that frames a body (see isBodyFramingFieldName).
bool announcesBody(std::string_view head)
{
    for (std::size_t at = head.find('\n'); at != std::string_view::npos; at = head.find('\n', at + 1))
    {
        const std::string_view line = head.substr(at + 1, head.find('\n', at + 1) - (at + 1));
        const std::string_view::size_type colon = line.find(':');
        if (colon != std::string_view::npos && isBodyFramingFieldName(line.substr(0, colon)))
            return true;
    }
    return false;
}

bool startsWithMethod(std::string_view bytes)
{
    for (const std::string_view method : METHODS)
    {
        if (startsWith(bytes, method))
            return true;
    }
    return false;
}
} // namespace

namespace FirstBytes
{
Protocol classify(std::string_view bytes)
{
    if (bytes.empty())
        return Protocol::Undecided;
    if (startsWith(bytes, WEBSOCKET))
        return Protocol::WebSocket;
    if (isProperPrefixOf(bytes, WEBSOCKET))
        return Protocol::Undecided;
    for (const std::string_view method : METHODS)
    {
        if (startsWith(bytes, method))
            return Protocol::Http;
        if (isProperPrefixOf(bytes, method))
            return Protocol::Undecided;
    }
    return Protocol::Line;
}

Protocol atEnd(std::string_view bytes)
{
    const Protocol protocol = classify(bytes);
    if (protocol != Protocol::Undecided)
        return protocol;
    // Undecided with a method and its blank: only a WebSocket upgrade was
    // still possible, and the bytes are an HTTP head either way.
    return startsWithMethod(bytes) ? Protocol::Http : Protocol::Line;
}

bool requestWhole(std::string_view bytes)
{
    const Protocol protocol = classify(bytes);
    if (protocol == Protocol::Undecided)
        return false;
    if (protocol == Protocol::Line)
        return bytes.find('\n') != std::string_view::npos;
    // The head ends with an empty line, its line ends CRLF or LF alone.
    std::size_t end = std::string_view::npos;
    for (const std::string_view blank : {std::string_view("\n\r\n"), std::string_view("\n\n")})
        end = std::min(end, bytes.find(blank));
    if (end == std::string_view::npos)
        return false;
    const std::string_view head = bytes.substr(0, end + 1);
    return !announcesBody(head);
}

Markup classifyMarkup(std::string_view bytes)
{
    if (startsWith(bytes, POLICY_REQUEST))
        return Markup::PolicyRequest;
    return isProperPrefixOf(bytes, POLICY_REQUEST) ? Markup::Undecided : Markup::Other;
}
} // namespace FirstBytes
