#pragma once

#include <array>
#include <ostream>
#include <streambuf>

class KavroHTTPServerSession;

namespace detail
{
// Collects a response head in place (no buffer from the framework's locked
// pool, which thousands of connections starting at once queue for) and
// writes it with one session write when synced, or whenever it is full.
class HeadBuffer : public std::streambuf
{
public:
    explicit HeadBuffer(KavroHTTPServerSession& session);

    HeadBuffer(const HeadBuffer&) = delete;
    HeadBuffer& operator=(const HeadBuffer&) = delete;

protected:
    int_type overflow(int_type c) override;
    // 0 when nothing was buffered or everything was written (the buffer is
    // then empty), -1 when fewer bytes were written (the buffer is kept).
    int sync() override;

private:
    static constexpr std::size_t SIZE = 4096;

    KavroHTTPServerSession& m_session;
    std::array<char, SIZE> m_data{};
};

struct HeadBufferHolder
{
    explicit HeadBufferHolder(KavroHTTPServerSession& session) : head(session) {}
    HeadBuffer head;
};
} // namespace detail

// Output stream for a response header that the caller sends explicitly with
// sync() before writing the body through the raw session operations.
class KavroHTTPHeaderOutputStream : private detail::HeadBufferHolder, public std::ostream
{
public:
    explicit KavroHTTPHeaderOutputStream(KavroHTTPServerSession& session);
    ~KavroHTTPHeaderOutputStream() override;

    // Sends the buffered header bytes with one session write. Returns 0 when
    // nothing was buffered or everything was written (the buffer is then
    // empty), -1 when fewer bytes were written (the buffer is left as it was).
    int sync();
};
