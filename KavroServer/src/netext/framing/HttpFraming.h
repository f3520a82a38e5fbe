#pragma once

#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/NetException.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

// True when the message has no Content-Length field, or when every
// Content-Length field is a plain decimal number (digits only, within 63 bits)
// and all of them give the same value. Anything else leaves the body's end
// unknown: the request is refused rather than a length guessed.
bool hasValidContentLength(const Poco::Net::MessageHeader& header);

// Where the body of a request ends, as its header fields tell.
struct RequestBodyFraming
{
    enum class Kind
    {
        None,    // no body: the next request follows the head
        Length,  // exactly length bytes (Content-Length)
        Chunked, // chunked transfer coding
        Invalid  // the end cannot be told for sure: answer 400 and close
    };
    Kind kind = Kind::None;
    int64_t length = 0;
};

// The framing of a request body. Invalid when Content-Length is not valid
// (see hasValidContentLength), when Content-Length and Transfer-Encoding come
// together, when Transfer-Encoding is anything but one field "chunked", and
// when either name carries white space before its colon (another reader may
// take "Content-Length :" for the field, this one does not).
RequestBodyFraming requestBodyFraming(const Poco::Net::MessageHeader& header);

// Follows the bytes of a message head and tells whether every line of it
// is read the same by any reader: each line ends with CR LF (a CR that is
// not followed by LF, or an LF without a CR before it, breaks the head), no
// line begins with a space or a tab (a line folded onto the one before
// it, which readers unfold into that field, or take for a field of its own,
// or for none), and every line after the first but the empty one holds a
// colon (a field line without one, which readers skip, or take for the end
// of the field before, or refuse). Readers differ in where such a line ends
// and with it which fields there are, so the head is refused instead.
// Likewise a Content-Length or Transfer-Encoding value that holds "=?": an
// RFC 2047 encoded word, which a reader that decodes such words in field
// values takes for a length or a coding ("=?54" for 54). No reader of this
// server decodes them (see parseRequestHead), and requestBodyFraming refuses
// such a value as no length or coding as well; this refusal stands whatever
// a reader of the value does with it.
class HeadLines
{
public:
    void reset() { *this = HeadLines(); }
    void add(char c)
    {
        if ((m_afterCr && c != '\n') || (!m_afterCr && c == '\n') || (m_lineStart && (c == ' ' || c == '\t')))
            m_broken = true;
        if (c == '\n')
        {
            // A field line ends: the request line needs no colon, nor does
            // the empty line (its CR alone).
            if (!m_firstLine && !m_colon && m_lineLength > 1)
                m_broken = true;
            m_firstLine = false;
            m_colon = false;
            m_lineLength = 0;
            m_name.reset();
            m_framingValue = false;
        }
        else if (m_colon)
        {
            if (m_framingValue && m_afterEquals && c == '?')
                m_broken = true;
            ++m_lineLength;
        }
        else
        {
            if (c == ':')
            {
                m_colon = true;
                m_framingValue = m_name.isBodyFraming();
            }
            else
                m_name.add(c);
            ++m_lineLength;
        }
        m_afterEquals = c == '=';
        m_afterCr = c == '\r';
        m_lineStart = c == '\n';
    }
    // True once a bare CR, a bare LF, a folded line or a field line without
    // a colon was seen (a CR at the very end counts only when the byte after
    // it is added, a line's colon only once the line has ended).
    bool broken() const { return m_broken; }

private:
    // As much of a line's field name as could still make it a framing
    // field's (see isBodyFramingFieldName): without the blanks before and
    // after it, at most as long as the longest such name.
    class FramingName
    {
    public:
        void reset() { *this = FramingName(); }
        void add(char c);
        bool isBodyFraming() const;

    private:
        static constexpr std::size_t ROOM = 17; // "transfer-encoding"
        char m_text[ROOM] = {};
        std::size_t m_length = 0;
        bool m_blankAfter = false;
        bool m_other = false; // longer, or a blank inside
    };

    bool m_afterCr = false;
    bool m_afterEquals = false;
    bool m_lineStart = true;
    bool m_firstLine = true;
    bool m_colon = false;
    FramingName m_name;
    bool m_framingValue = false;
    std::size_t m_lineLength = 0;
    bool m_broken = false;
};

// True when text is read the same by any reader (see HeadLines) and no CR is
// left open at its end.
bool hasStrictHeadLines(std::string_view text);

// Empty lines (CR LF) a kept-alive connection may send before a request
// line (some clients send one after a request body): they are no part of
// the request, so they begin no head and leave the connection idle. More
// of them between two requests make the next head one that is refused.
constexpr int EMPTY_LINES_BEFORE_REQUEST = 4;

// How many bytes at the start of bytes are whole empty lines (CR LF), at
// most most of them.
std::size_t emptyLinesAhead(std::string_view bytes, int most);

// True for a request line's version of the form "HTTP/" digit "." digit.
// Anything else (the rest of a target split at a blank inside it, say) is
// no HTTP request: it is answered 400, never echoed as the answer's version.
bool isHttpVersion(std::string_view version);

// How the server takes a request line's version. It speaks HTTP/1.0 and
// HTTP/1.1 and answers a later HTTP/1.x as HTTP/1.1 (the highest it speaks
// of that major); any other major, HTTP/0.x included, is not served (505),
// and no answer ever carries a version the server does not speak.
enum class HttpVersion
{
    Http10,
    Http11,      // HTTP/1.1 to HTTP/1.9
    Unsupported, // HTTP/ digit '.' digit of another major
    Malformed    // not HTTP/ digit '.' digit (see isHttpVersion)
};
HttpVersion readHttpVersion(std::string_view version);

// The size a chunk-size line gives (the line without its CR LF): one or more
// hexadecimal digits, then either nothing or ';' and chunk extensions (not
// looked at), with blanks or tabs allowed before the ';'. -1 for anything
// else: blanks with no extension after them, a blank before the digits,
// "0x", a sign, an empty line, or a size beyond 63 bits.
int64_t parseChunkSizeLine(std::string_view line);

// A request whose framing is broken (a head line, a chunk line): answered 400
// and the connection ends, as nothing after it can be read for sure.
POCO_DECLARE_EXCEPTION(, RequestFramingException, Poco::Net::MessageException)
