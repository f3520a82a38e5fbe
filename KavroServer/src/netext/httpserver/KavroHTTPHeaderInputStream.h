#pragma once

#include "netext/framing/HttpFraming.h"

#include <istream>
#include <streambuf>

class KavroHTTPServerSession;

namespace detail
{
// Hands out a request header line by line from the session's buffer and
// reports the end of the stream after the empty line, so that the body
// bytes behind the header stay in the session. Reset for every request.
class HeaderLineBuffer : public std::streambuf
{
public:
    explicit HeaderLineBuffer(KavroHTTPServerSession& session);

    // Starts a header on the calling thread, which reads all of it before
    // release(): the lines pass through a block that thread keeps.
    void reset();
    // Lets go of the block (between requests a connection holds none).
    void release();

    // True when a line of the header read so far broke HeadLines.
    bool linesBroken() const { return m_lines.broken(); }
    // True once the header's empty line has been read.
    bool ended() const { return m_end; }

protected:
    int_type underflow() override;

private:
    static constexpr std::size_t PUTBACK = 4;
    static constexpr std::size_t SIZE = 4096;

    int readLine(char* buffer, std::streamsize length);
    static char* threadBlock();

    KavroHTTPServerSession& m_session;
    char* m_data = nullptr; // the reading thread's block, between reset() and release()
    bool m_end = false;
    bool m_lineStart = true;
    bool m_beforeRequestLine = true;
    HeadLines m_lines;
};

struct HeaderLineBufferHolder
{
    explicit HeaderLineBufferHolder(KavroHTTPServerSession& session) : lines(session) {}
    HeaderLineBuffer lines;
};
} // namespace detail

// The input stream the head parser (parseRequestHead) reads a header from. One
// per connection: made with the first request and reset for each following
// one, instead of a new stream (with its locale set-up and pooled buffer)
// for every request. Lines are cut as by the framework's own header stream.
class KavroHTTPHeaderInputStream : private detail::HeaderLineBufferHolder, public std::istream
{
public:
    explicit KavroHTTPHeaderInputStream(KavroHTTPServerSession& session);
    ~KavroHTTPHeaderInputStream() override;

    // Forgets the previous header: the next read starts a new one.
    void reset();

    // Gives the buffer back once the header is read.
    void release();

    // True when a line of the header did not end with CR LF (a bare LF, or a
    // CR followed by anything else) or began with a blank (see HeadLines);
    // the request is then refused.
    bool linesBroken() const { return lines.linesBroken(); }
    // True once the header has been read up to its empty line; false when
    // the stream ended before (the peer closed in the middle of the head).
    bool ended() const { return lines.ended(); }
};
