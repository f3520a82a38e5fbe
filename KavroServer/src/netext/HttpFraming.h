#pragma once

#include <Poco/Net/MessageHeader.h>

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
// ends with CR LF: a CR that is not followed by LF, or an LF without a CR
// before it, breaks the head. Readers differ in where such a line ends (and
// with it which fields there are), so the head is refused instead.
class HeadLineEnds
{
public:
    void reset() { *this = HeadLineEnds(); }
    void add(char c)
    {
        if ((m_afterCr && c != '\n') || (!m_afterCr && c == '\n'))
            m_broken = true;
        m_afterCr = c == '\r';
    }
    // True once a bare CR or a bare LF was seen (a CR at the very end counts
    // only when the byte after it is added).
    bool broken() const { return m_broken; }

private:
    bool m_afterCr = false;
    bool m_broken = false;
};

// True when every line of text ends with CR LF (see HeadLineEnds) and no CR
// is left open at its end.
bool hasOnlyCrLfLineEnds(std::string_view text);
