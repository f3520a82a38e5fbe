#include "netext/framing/RequestHeadParser.h"

#include <Poco/Ascii.h>
#include <Poco/Net/NetException.h>

#include <string>

namespace
{
constexpr int END = std::char_traits<char>::eof();

// Space, tab, CR, LF, vertical tab, form feed; never the end of the bytes.
bool blank(int c)
{
    return c != END && Poco::Ascii::isSpace(c);
}

// A blank inside a line: one that ends no line.
bool lineBlank(int c)
{
    return blank(c) && c != '\r' && c != '\n';
}

void skipBlanks(std::streambuf& in, int& c)
{
    while (blank(c))
        c = in.sbumpc();
}

// Appends c and the bytes after it to text up to one that ends it (or the
// end of the bytes), at most limit of them; c is then the byte after them.
template <typename Ends>
void readUpTo(std::streambuf& in, int& c, std::string& text, std::size_t limit, Ends ends)
{
    while (c != END && !ends(c) && text.size() < limit)
    {
        text += static_cast<char>(c);
        c = in.sbumpc();
    }
}

// Bytes up to the next blank (or the end), at most limit of them; the
// byte after them must be a blank.
std::string requestLinePart(std::streambuf& in, int& c, std::size_t limit, const char* refusal)
{
    std::string part;
    readUpTo(in, c, part, limit, blank);
    if (!blank(c))
        throw Poco::Net::MessageException(refusal);
    return part;
}
} // namespace

std::string_view fieldValueOf(std::string_view text)
{
    const auto trimmed = [](char c) { return blank(static_cast<unsigned char>(c)); };
    while (!text.empty() && trimmed(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && trimmed(text.back()))
        text.remove_suffix(1);
    return text;
}

void parseRequestHead(std::streambuf& in, Poco::Net::HTTPRequest& request)
{
    int c = in.sbumpc();
    if (c == END)
        throw Poco::Net::NoMessageException();
    skipBlanks(in, c);
    if (c == END)
        throw Poco::Net::MessageException("No HTTP request header");
    const std::string method =
        requestLinePart(in, c, RequestHeadLimits::METHOD, "HTTP request method invalid or too long");
    skipBlanks(in, c);
    const std::string target = requestLinePart(in, c, RequestHeadLimits::TARGET, "HTTP request URI invalid or too long");
    skipBlanks(in, c);
    const std::string version = requestLinePart(in, c, RequestHeadLimits::VERSION, "Invalid HTTP version string");
    while (c != '\n' && c != END)
        c = in.sbumpc();

    std::string name;
    std::string value;
    std::size_t fields = 0;
    c = in.sbumpc();
    while (c != END && c != '\r' && c != '\n')
    {
        if (fields == RequestHeadLimits::FIELDS)
            throw Poco::Net::MessageException("Too many header fields");
        name.clear();
        readUpTo(in, c, name, RequestHeadLimits::NAME, [](int b) { return b == ':' || b == '\n'; });
        if (c == '\n')
        {
            // A line without a colon names no field.
            c = in.sbumpc();
            continue;
        }
        if (c != ':')
            throw Poco::Net::MessageException("Field name too long/no colon found");
        c = in.sbumpc();
        while (lineBlank(c))
            c = in.sbumpc();
        value.clear();
        readUpTo(in, c, value, RequestHeadLimits::VALUE, [](int b) { return b == '\r' || b == '\n'; });
        if (c == '\r')
            c = in.sbumpc();
        if (c == '\n')
            c = in.sbumpc();
        else if (c != END)
            throw Poco::Net::MessageException("Field value too long/no CRLF found");
        request.add(name, std::string(fieldValueOf(value)));
        ++fields;
    }
    // The rest of the empty line.
    while (c != '\n' && c != END)
        c = in.sbumpc();
    request.setMethod(method);
    request.setURI(target);
    request.setVersion(version);
}
