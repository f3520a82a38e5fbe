#include "netext/FirstBytes.h"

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

Markup classifyMarkup(std::string_view bytes)
{
    if (startsWith(bytes, POLICY_REQUEST))
        return Markup::PolicyRequest;
    return isProperPrefixOf(bytes, POLICY_REQUEST) ? Markup::Undecided : Markup::Other;
}
} // namespace FirstBytes
