#include "http/QuickHttpRequest.h"

#include "http/HttpRoute.h"
#include "http/HttpTarget.h"
#include "netext/framing/FieldNames.h"
#include "netext/framing/HttpFraming.h"
#include "netext/framing/RequestHeadParser.h"

#include <cctype>
#include <string>
#include <string_view>

const std::string_view TEXT_PLAIN_TYPE = "text/plain; charset=UTF-8";

namespace
{
// The latency answers' bodies as sent: their texts and a newline.
constexpr std::string_view LATENCY_BODY = "pong\n";
constexpr std::string_view V2_LATENCY_BODY = "test=test\n";

// Fields past this count, or a name longer than this, leave a head to the
// head parser (which refuses more than 100 fields and names past 256
// bytes).
constexpr std::size_t PLAIN_FIELDS = 64;
constexpr std::size_t PLAIN_NAME_LENGTH = 64;
// A target or version past these lengths is left to the head parser (which
// refuses targets past 16,384 bytes, and versions past 8).
constexpr std::size_t PLAIN_TARGET_LENGTH = 4096;
constexpr std::size_t PLAIN_VERSION_LENGTH = 8;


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

// The blanks the framework's parser takes off a value.
bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

// The characters of a token (RFC 9110): a field name made of them alone is
// read whole, and the same, by every parser.
bool tokenCharacter(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool plainName(std::string_view name)
{
    if (name.empty() || name.size() > PLAIN_NAME_LENGTH)
        return false;
    for (const char c : name)
    {
        if (!tokenCharacter(c))
            return false;
    }
    return true;
}

// A field that announces a body, an interim answer or a protocol switch,
// its name read as every reader of the head reads it (see FieldNames).
bool namesBodyHeader(std::string_view name)
{
    return isBodyFramingFieldName(name) || fieldNameIs(name, "expect") || fieldNameIs(name, "upgrade");
}

// Reads one field line into head; false when it could announce a body.
bool readField(std::string_view line, QuickHead& head, std::size_t& fields)
{
    const std::string_view::size_type colon = line.find(':');
    if (colon == std::string_view::npos)
    {
        // The head's line rules refuse such a line (see HeadLines) before
        // any field is read here; should one come, the worker decides.
        head.plain = false;
        return true;
    }
    const std::string_view name = line.substr(0, colon);
    if (namesBodyHeader(name))
        return false;
    // The value as the head parser takes it: the bytes as sent.
    const std::string_view value = fieldValueOf(line.substr(colon + 1));
    if (++fields > PLAIN_FIELDS || !plainName(name))
        head.plain = false;
    if (fieldNameIs(name, "user-agent") && !head.userAgent)
        head.userAgent = value;
    else if (fieldNameIs(name, "connection"))
    {
        // The options of several Connection fields are one list: the
        // worker reads them together.
        if (head.connection)
            head.plain = false;
        head.connection = value;
    }
    else if (fieldNameIs(name, "origin") || fieldNameIs(name, "access-control-request-method") ||
             fieldNameIs(name, "access-control-request-headers"))
        head.asksCors = true;
    return true;
}

// A request line in the three parts the head parser reads from it.
struct RequestLine
{
    std::string_view method;
    std::string_view target;
    std::string_view version;
};

// The head parser ends the method, the target and the version at any
// of these bytes (a line end never reaches here).
bool parserBlank(char c)
{
    return blank(c) || c == '\r' || c == '\n';
}

// The method, target and version of a request line that the head parser
// splits into the same three parts: single spaces between them, no
// other blank anywhere (a tab inside the target would end it there for the
// parser, and make the rest its version), a target it takes whole, and a
// version that begins "HTTP/1." and is no longer than the parser takes.
std::optional<RequestLine> readRequestLine(std::string_view text)
{
    RequestLine line;
    const std::string_view::size_type methodEnd = text.find(' ');
    if (methodEnd == std::string_view::npos)
        return std::nullopt;
    line.method = text.substr(0, methodEnd);
    if (line.method != "GET" && line.method != "HEAD" && line.method != "OPTIONS")
        return std::nullopt;
    const std::string_view::size_type targetEnd = text.find(' ', methodEnd + 1);
    if (targetEnd == std::string_view::npos)
        return std::nullopt;
    line.target = text.substr(methodEnd + 1, targetEnd - methodEnd - 1);
    line.version = text.substr(targetEnd + 1);
    if (line.target.empty() || line.target.size() > PLAIN_TARGET_LENGTH || line.version.substr(0, 7) != "HTTP/1." ||
        line.version.size() > PLAIN_VERSION_LENGTH)
        return std::nullopt;
    for (const std::string_view part : {line.target, line.version})
    {
        for (const char c : part)
        {
            if (parserBlank(c))
                return std::nullopt;
        }
    }
    return line;
}

// The endpoint the handler takes for the target, read as the handler reads
// it; a target it refuses, or any failure to read it, is left to the
// handler.
HttpRoute routeOf(std::string_view method, std::string_view target)
{
    try
    {
        const std::optional<HttpRouteMatch> read = readHttpTargetRoute(method, target);
        return read ? read->route : HttpRoute::Default;
    }
    catch (...)
    {
        return HttpRoute::Default;
    }
}
} // namespace

std::optional<QuickHead> readQuickHead(std::string_view text)
{
    const std::string_view::size_type headEnd = text.find("\r\n\r\n");
    // Exactly one whole head: nothing of a following request or of a body.
    if (headEnd == std::string_view::npos || headEnd + 4 != text.size())
        return std::nullopt;
    // A bare CR or LF, or a folded line, may hide a field (one that announces
    // a body, say) from the scan below: the worker thread refuses such a head.
    if (!hasStrictHeadLines(text))
        return std::nullopt;

    QuickHead head;
    const std::string_view::size_type lineEnd = text.find("\r\n");
    const std::optional<RequestLine> line = readRequestLine(text.substr(0, lineEnd));
    if (!line)
        return std::nullopt;
    head.method = line->method;
    head.version = line->version;
    head.route = routeOf(line->method, line->target);
    if (!isQuickRoute(head.route))
        return std::nullopt;
    head.plain = head.version == "HTTP/1.1" || head.version == "HTTP/1.0";

    std::size_t fields = 0;
    std::string_view::size_type start = lineEnd + 2;
    while (start < headEnd)
    {
        const std::string_view::size_type end = text.find("\r\n", start);
        if (!readField(text.substr(start, end - start), head, fields))
            return std::nullopt;
        start = end + 2;
    }
    return head;
}

bool isQuickHttpRequest(const char* data, std::size_t length)
{
    return readQuickHead(std::string_view(data, length)).has_value();
}

const std::string_view LATENCY_ANSWER_TEXT = LATENCY_BODY.substr(0, LATENCY_BODY.size() - 1);
const std::string_view V2_LATENCY_ANSWER_TEXT = V2_LATENCY_BODY.substr(0, V2_LATENCY_BODY.size() - 1);

std::optional<CannedAnswer> cannedAnswerFor(const QuickHead& head, const AgentCheck& agentAllowed, bool logged)
{
    // The handler answers a user agent it does not let in (or none at all)
    // otherwise, and writes a record of an exchange that is logged.
    if (!head.plain || head.asksCors || (head.method != "GET" && head.method != "HEAD") || logged ||
        !head.userAgent || !agentAllowed(std::string(*head.userAgent)))
        return std::nullopt;
    CannedAnswer answer;
    switch (head.route)
    {
    case HttpRoute::V3Latency: answer.body = LATENCY_BODY; break;
    case HttpRoute::V2Latency: answer.body = V2_LATENCY_BODY; break;
    default: return std::nullopt;
    }
    // The head's bytes go once the session takes them: the answer keeps
    // views of lasting text only.
    answer.version = head.version == "HTTP/1.0" ? std::string_view("HTTP/1.0") : std::string_view("HTTP/1.1");
    answer.headOnly = head.method == "HEAD";
    answer.contentType = TEXT_PLAIN_TYPE;
    answer.keepAliveAsked = asksKeepAlive(head.version == "HTTP/1.0", head.connection.value_or(std::string_view()));
    return answer;
}
