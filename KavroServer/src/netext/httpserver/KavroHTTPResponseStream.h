#pragma once

#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>
#include <memory>

class KavroHTTPServerSession;

namespace detail
{
// Collects a response head and the start of its body, so that a small answer
// leaves in one send; writes further bytes whenever its buffer is full. At
// most the announced number of bytes reaches the connection: bytes past it
// are dropped and the write reports the failure, as the framework's
// fixed-length stream does.
class ResponseBuffer : public std::streambuf
{
public:
    explicit ResponseBuffer(KavroHTTPServerSession& session);

    // Starts a response with the given head; limit counts the head's bytes too.
    void start(const std::string& head, int64_t limit);
    // Frees the buffer once the response is written (an idle connection
    // holds none); bytes still buffered are dropped.
    void release();

protected:
    int_type overflow(int_type c) override;
    int sync() override;

private:
    static constexpr std::size_t SIZE = 16384;

    // Writes what is buffered; false when bytes were dropped or not written.
    bool writeBuffered();

    KavroHTTPServerSession& m_session;
    std::unique_ptr<char[]> m_data;
    std::size_t m_size = 0;
    int64_t m_remaining = 0;
};

struct ResponseBufferHolder
{
    explicit ResponseBufferHolder(KavroHTTPServerSession& session) : bytes(session) {}
    ResponseBuffer bytes;
};
} // namespace detail

// The stream a response with a known length (or a head alone) is written to.
// One per connection, restarted for every response, instead of a counting
// stream, a header stream and a body stream (each with its locale set-up and
// a buffer from the framework's locked pool) for every request.
class KavroHTTPResponseStream : private detail::ResponseBufferHolder, public std::ostream
{
public:
    explicit KavroHTTPResponseStream(KavroHTTPServerSession& session);
    ~KavroHTTPResponseStream() override;

    // Clears the stream's state and starts a response: head first, then at
    // most limit - head.size() body bytes.
    void start(const std::string& head, int64_t limit);

    // Flushes what is buffered and gives the buffer back.
    void finish();

    // Scratch text for the head of the next response (kept between requests
    // so that its memory is reused).
    std::string& headText() { return m_headText; }

private:
    std::string m_headText;
};
