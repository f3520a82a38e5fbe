// Body framing of an HTTP request, end to end: a request head whose fields
// (and their line ends) come from the input is followed by two requests for
// /getip, then the client's end of the stream, and the whole connection runs
// in process. A reading of the head written here, strict about line ends and
// independent of the server's parser, tells where the body ends; wherever
// that reading puts both /getip requests inside the body, or finds the
// framing unclear, the server must give one answer at most. A head the
// keep-alive loop would answer on its own thread must have no body at all.
// Input: one byte choosing the request line, then the header field bytes
// (up to the first empty line).
#include "FuzzServer.h"

#include "http/QuickHttpRequest.h"

#include <Poco/String.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
const char* const REQUEST_LINES[] = {
    "GET /ping HTTP/1.1",     "HEAD /ping HTTP/1.1",     "OPTIONS /ping HTTP/1.1",
    "GET / HTTP/1.1",         "GET /crossdomain.xml HTTP/1.1", "GET /download?size=10 HTTP/1.1",
    "POST /upload HTTP/1.1",  "POST /ping HTTP/1.1",     "GET /nothing HTTP/1.1",
};
const std::string INNER = "GET /getip HTTP/1.1\r\nHost: i\r\nUser-Agent: f\r\n\r\n";
constexpr std::size_t REPLY_LIMIT = 1 << 16;

enum class Framing
{
    None,
    Length,
    Chunked,
    Unclear
};

struct Reading
{
    Framing framing = Framing::None;
    uint64_t length = 0;
};

// What the server's parser takes off both ends of a name and a value.
bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

std::string trimmed(const std::string& text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && blank(text[begin]))
        ++begin;
    while (end > begin && blank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// The reading of a head (up to and including its empty line): lines end
// with CR LF only, a line that begins with a space or tab (a folded one)
// leaves the framing unclear, a line without a colon is no field.
Reading readHead(const std::string& head)
{
    Reading reading;
    for (std::size_t i = 0; i < head.size(); ++i)
    {
        const bool crOk = head[i] != '\r' || (i + 1 < head.size() && head[i + 1] == '\n');
        const bool lfOk = head[i] != '\n' || (i > 0 && head[i - 1] == '\r');
        if (!crOk || !lfOk)
        {
            reading.framing = Framing::Unclear;
            return reading;
        }
    }
    std::vector<std::pair<std::string, std::string>> fields;
    std::size_t start = head.find("\r\n") + 2;
    while (start < head.size())
    {
        const std::size_t end = head.find("\r\n", start);
        const std::string line = head.substr(start, end - start);
        start = end + 2;
        if (line.empty())
            break;
        if (line[0] == ' ' || line[0] == '\t')
        {
            reading.framing = Framing::Unclear;
            return reading;
        }
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos)
            fields.emplace_back(line.substr(0, colon), line.substr(colon + 1));
    }
    int lengths = 0;
    int codings = 0;
    std::string lengthText;
    bool chunked = false;
    for (const auto& field : fields)
    {
        const std::string name = Poco::toLower(field.first);
        const std::string value = trimmed(field.second);
        const std::string bareName = trimmed(name);
        if (bareName != name && (bareName == "content-length" || bareName == "transfer-encoding"))
            reading.framing = Framing::Unclear;
        if (name == "content-length")
        {
            if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos || value.size() > 18 ||
                (lengths > 0 && value != lengthText))
                reading.framing = Framing::Unclear;
            lengthText = value;
            ++lengths;
        }
        if (name == "transfer-encoding")
        {
            chunked = Poco::icompare(value, "chunked") == 0;
            ++codings;
        }
    }
    if (reading.framing == Framing::Unclear || codings > 1 || (codings == 1 && (!chunked || lengths > 0)))
        reading.framing = Framing::Unclear;
    else if (codings == 1)
        reading.framing = Framing::Chunked;
    else if (lengths > 0 && std::stoull(lengthText) > 0)
    {
        reading.framing = Framing::Length;
        reading.length = std::stoull(lengthText);
    }
    return reading;
}

std::size_t count(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string requestLine = REQUEST_LINES[data[0] % (sizeof REQUEST_LINES / sizeof REQUEST_LINES[0])];
    std::string fields(reinterpret_cast<const char*>(data) + 1, size - 1);
    fields = fields.substr(0, fields.find("\r\n\r\n"));
    const std::string wire = requestLine + "\r\nUser-Agent: f\r\n" + fields + "\r\n\r\n" + INNER + INNER;
    const std::size_t headEnd = wire.find("\r\n\r\n") + 4;
    const std::string head = wire.substr(0, headEnd);
    const std::size_t bodyRoom = wire.size() - headEnd;
    const Reading reading = readHead(head);

    if (isQuickHttpRequest(head.data(), head.size()) && reading.framing != Framing::None)
        std::abort();

    std::string replies;
    runServerConnection(wire, REPLY_LIMIT, &replies);
    const std::size_t answers = count(replies, "\r\n\r\n") - count(replies, " 100 Continue\r\n\r\n");
    const bool allBody = reading.framing == Framing::Unclear || reading.framing == Framing::Chunked ||
                         (reading.framing == Framing::Length && reading.length >= bodyRoom);
    if (allBody && answers > 1)
        std::abort();
    return 0;
}
