#include "http/QuickHttpRequest.h"

#include "http/HttpRoute.h"
#include "netext/HttpFraming.h"

#include <cctype>
#include <string>
#include <string_view>

namespace
{
// Headers that announce a body, an interim answer or a protocol switch.
constexpr std::string_view BODY_HEADERS[] = {"content-length", "transfer-encoding", "expect", "upgrade"};

bool isQuickRoute(HttpRoute route)
{
    switch (route)
    {
    case HttpRoute::Index:
    case HttpRoute::Hello:
    case HttpRoute::ServerId:
    case HttpRoute::Capabilities:
    case HttpRoute::V3Latency:
    case HttpRoute::GetIP:
    case HttpRoute::Uptime:
    case HttpRoute::V2Latency: return true;
    default: return false;
    }
}

// The blanks the worker thread's header check takes off a field name (the
// framework's trim): a name that is a body header without them is one here
// too, so that such a head goes to the worker, which refuses it.
bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

bool equalsIgnoringCase(std::string_view text, std::string_view lower)
{
    if (text.size() != lower.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i])
            return false;
    }
    return true;
}

bool namesBodyHeader(std::string_view line)
{
    const std::string_view::size_type colon = line.find(':');
    if (colon == std::string_view::npos)
        return false;
    const std::string_view name = trimmed(line.substr(0, colon));
    for (const std::string_view header : BODY_HEADERS)
    {
        if (equalsIgnoringCase(name, header))
            return true;
    }
    return false;
}
} // namespace

bool isQuickHttpRequest(const char* data, std::size_t length)
{
    const std::string_view text(data, length);
    const std::string_view::size_type headEnd = text.find("\r\n\r\n");
    // Exactly one whole head: nothing of a following request or of a body.
    if (headEnd == std::string_view::npos || headEnd + 4 != text.size())
        return false;
    // A bare CR or LF, or a folded line, may hide a field (one that announces
    // a body, say) from the scan below: the worker thread refuses such a head.
    if (!hasStrictHeadLines(text))
        return false;

    const std::string_view::size_type lineEnd = text.find("\r\n");
    const std::string_view requestLine = text.substr(0, lineEnd);
    const std::string_view::size_type methodEnd = requestLine.find(' ');
    if (methodEnd == std::string_view::npos)
        return false;
    const std::string_view method = requestLine.substr(0, methodEnd);
    if (method != "GET" && method != "HEAD" && method != "OPTIONS")
        return false;
    const std::string_view::size_type targetEnd = requestLine.find(' ', methodEnd + 1);
    if (targetEnd == std::string_view::npos || requestLine.substr(targetEnd + 1, 7) != "HTTP/1.")
        return false;
    const std::string_view target = requestLine.substr(methodEnd + 1, targetEnd - methodEnd - 1);
    const std::string_view path = target.substr(0, target.find_first_of("?#"));
    // An escaped path may decode to another endpoint: the handler decides.
    if (path.empty() || path.find('%') != std::string_view::npos ||
        !isQuickRoute(chooseHttpRoute(std::string(method), std::string(path)).route))
        return false;

    std::string_view::size_type start = lineEnd + 2;
    while (start < headEnd)
    {
        const std::string_view::size_type end = text.find("\r\n", start);
        if (namesBodyHeader(text.substr(start, end - start)))
            return false;
        start = end + 2;
    }
    return true;
}
