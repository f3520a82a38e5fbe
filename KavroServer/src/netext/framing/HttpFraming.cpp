/*
 * Tells from a parsed header whether and where a request body ends, and checks raw head bytes and
 * chunk-size lines under rules stricter than the parsers that read them. requestBodyFraming first
 * validates every Content-Length through hasValidContentLength. It then refuses framing names with
 * blanks around them, and any Transfer-Encoding other than a single "chunked". HeadLines is fed
 * one byte at a time, and its FramingName keeps only enough of a name to tell a framing field. The
 * remaining functions parse chunk sizes, count empty lines ahead of a request, and classify the
 * version.
 */
#include "netext/framing/HttpFraming.h"

#include "app/HexDigit.h"
#include "netext/framing/FieldNames.h"

#include <Poco/Ascii.h>
#include <Poco/Net/HTTPMessage.h>
#include <Poco/String.h>

#include <cstdint>
#include <limits>
#include <string>

namespace
{
// The value of a plain decimal number within 63 bits; -1 when it is not one.
int64_t plainLength(const std::string& text)
{
    if (text.empty())
        return -1;
    uint64_t value = 0;
    for (const char c : text)
    {
        if (c < '0' || c > '9')
            return -1;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // The limit is tested before multiplying: "9223372036854775807" passes, but
        // "9223372036854775808" fails at its last digit, since 922337203685477580 > (max - 8) / 10
        // = 922337203685477579.
        if (value > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - digit) / 10)
            return -1;
        value = value * 10 + digit;
    }
    return static_cast<int64_t>(value);
}

// True when name, without the blanks around it, is the given field name but
// name itself is not: the field hidden from this reader and seen by others.
bool blankedName(const std::string& name, const std::string& field)
{
    const std::string trimmed = Poco::trim(name);
    // "Content-Length " trims shorter and matches, while a name with no blanks keeps its size and
    // gives false even when it matches.
    return trimmed.size() != name.size() && Poco::icompare(trimmed, field) == 0;
}
} // namespace

bool hasValidContentLength(const Poco::Net::MessageHeader& header)
{
    int64_t seen = -1;
    for (auto it = header.begin(); it != header.end(); ++it)
    {
        if (Poco::icompare(it->first, Poco::Net::HTTPMessage::CONTENT_LENGTH) != 0)
            continue;
        const int64_t length = plainLength(it->second);
        // Repeated fields with the same value pass ("5" and "5"), while differing values ("5" and
        // "6") or any non-digit ("5 ") fail.
        if (length < 0 || (seen >= 0 && length != seen))
            return false;
        seen = length;
    }
    return true;
}

RequestBodyFraming requestBodyFraming(const Poco::Net::MessageHeader& header)
{
    using Kind = RequestBodyFraming::Kind;
    const std::string& contentLength = Poco::Net::HTTPMessage::CONTENT_LENGTH;
    const std::string& transferEncoding = Poco::Net::HTTPMessage::TRANSFER_ENCODING;
    RequestBodyFraming framing;
    if (!hasValidContentLength(header))
    {
        framing.kind = Kind::Invalid;
        return framing;
    }
    int codings = 0;
    bool chunked = false;
    for (auto it = header.begin(); it != header.end(); ++it)
    {
        if (blankedName(it->first, contentLength) || blankedName(it->first, transferEncoding))
        {
            framing.kind = Kind::Invalid;
            return framing;
        }
        if (Poco::icompare(it->first, transferEncoding) == 0)
        {
            ++codings;
            // The trimmed whole value must be "chunked", so lists such as "gzip, chunked" end up
            // Invalid.
            chunked = Poco::icompare(Poco::trim(it->second), Poco::Net::HTTPMessage::CHUNKED_TRANSFER_ENCODING) == 0;
        }
    }
    const bool hasLength = header.has(contentLength);
    // For example, "Transfer-Encoding: chunked" together with "Content-Length: 5" is Invalid.
    if (codings > 1 || (codings == 1 && (!chunked || hasLength)))
        framing.kind = Kind::Invalid;
    else if (codings == 1)
        framing.kind = Kind::Chunked;
    else if (hasLength)
    {
        framing.length = plainLength(header.get(contentLength));
        // The length was validated above, so plainLength cannot fail here, and "Content-Length: 0"
        // reads as no body.
        framing.kind = framing.length > 0 ? Kind::Length : Kind::None;
    }
    return framing;
}

void HeadLines::FramingName::add(char c)
{
    if (Poco::Ascii::isSpace(c))
    {
        // Blanks before the name are not part of it; after it they are
        // only when the name goes on.
        m_blankAfter = m_length > 0;
        return;
    }
    // A non-blank after a blank ("content length") or an 18th byte marks the name as some other
    // field for good. Trailing blanks before the colon still leave a framing name.
    if (m_blankAfter || m_length == ROOM)
        m_other = true;
    else
        m_text[m_length++] = c;
}

bool HeadLines::FramingName::isBodyFraming() const
{
    return !m_other && isBodyFramingFieldName(std::string_view(m_text, m_length));
}

bool hasStrictHeadLines(std::string_view text)
{
    HeadLines lines;
    for (const char c : text)
        lines.add(c);
    // A trailing CR is checked here because add() flags a bare CR only when the next byte arrives:
    // "Host: x\r" gives false.
    return !lines.broken() && (text.empty() || text.back() != '\r');
}

int64_t parseChunkSizeLine(std::string_view line)
{
    std::size_t pos = 0;
    int64_t size = 0;
    for (; pos < line.size(); ++pos)
    {
        const int digit = hexDigitValue(line[pos]);
        if (digit < 0)
            break;
        // Tested before the shift: "7fffffffffffffff" passes, while "8000000000000000" fails at
        // its last digit, since 0x0800000000000000 > max >> 4.
        if (size > (std::numeric_limits<int64_t>::max() >> 4))
            return -1;
        size = (size << 4) | digit;
    }
    // No hex digit at the start, as in "", " 5" or ";x".
    if (pos == 0)
        return -1;
    // Blanks may stand before an extension's ';', never at the end alone.
    std::size_t after = pos;
    while (after < line.size() && (line[after] == ' ' || line[after] == '\t'))
        ++after;
    // "1a" gives 26, "1a  " gives -1, "1a ;x" gives 26, and "1ag" gives -1.
    if (after == line.size())
        return after == pos ? size : -1;
    return line[after] == ';' ? size : -1;
}

POCO_IMPLEMENT_EXCEPTION(RequestFramingException, Poco::Net::MessageException, "Request framing broken")

std::size_t emptyLinesAhead(std::string_view bytes, int most)
{
    std::size_t at = 0;
    // The index only moves past whole CR LF pairs: "\r\n\r\nGET" gives 4, and "\r\n\r" gives 2.
    for (int lines = 0; lines < most && bytes.substr(at, 2) == "\r\n"; ++lines)
        at += 2;
    return at;
}

bool isHttpVersion(std::string_view version)
{
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // The exact length of 8 rejects "HTTP/1.10" and "HTTP/11.0".
    return version.size() == 8 && version.substr(0, 5) == "HTTP/" && digit(version[5]) && version[6] == '.' &&
           digit(version[7]);
}

HttpVersion readHttpVersion(std::string_view version)
{
    if (!isHttpVersion(version))
        return HttpVersion::Malformed;
    // "HTTP/2.0" and "HTTP/0.9" are Unsupported, while "HTTP/1.5" reads as Http11.
    if (version[5] != '1')
        return HttpVersion::Unsupported;
    return version[7] == '0' ? HttpVersion::Http10 : HttpVersion::Http11;
}
