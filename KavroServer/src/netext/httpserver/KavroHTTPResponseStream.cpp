/*
 * Keeps a response head and the start of its body in one heap buffer per connection, reused across
 * responses and freed by finish(). Bytes go out through the session's writeRawAll(), capped by
 * m_remaining, the count the response may still send. start() must run before writing, since a
 * released buffer has no put area.
 */
#include "netext/httpserver/KavroHTTPResponseStream.h"

#include "netext/httpserver/KavroHTTPServerSession.h"

#include <algorithm>
#include <cstring>

namespace detail
{
ResponseBuffer::ResponseBuffer(KavroHTTPServerSession& session) : m_session(session)
{
}

void ResponseBuffer::start(const std::string& head, int64_t limit)
{
    // A head longer than SIZE gets a buffer of its own size so the memcpy fits. A 20000-byte head
    // fills such a buffer completely, so the first body byte already calls overflow().
    const std::size_t size = std::max(SIZE, head.size());
    if (!m_data || m_size < size)
    {
        m_data.reset(new char[size]);
        m_size = size;
    }
    std::memcpy(m_data.get(), head.data(), head.size());
    setp(m_data.get(), m_data.get() + m_size);
    pbump(static_cast<int>(head.size()));
    m_remaining = limit;
}

void ResponseBuffer::release()
{
    setp(nullptr, nullptr);
    m_data.reset();
    m_size = 0;
}

ResponseBuffer::int_type ResponseBuffer::overflow(int_type c)
{
    // After release() there is no buffer, so writes report EOF instead of touching it.
    if (!m_data || !writeBuffered())
        return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof()))
    {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

int ResponseBuffer::sync()
{
    return writeBuffered() ? 0 : -1;
}

bool ResponseBuffer::writeBuffered()
{
    const int64_t buffered = pptr() - pbase();
    // Only the announced bytes reach the connection. With 100 buffered and 30 remaining, 30 are
    // written and m_remaining drops to 0; 30 != 100 returns false, so the stream reports the
    // failure. A negative remainder counts as 0.
    const int64_t allowed = std::min(buffered, std::max<int64_t>(m_remaining, 0));
    // A network failure raises the session's exception (recorded there too).
    const int64_t written = m_session.writeRawAll(pbase(), allowed);
    m_remaining -= written;
    // The put area is emptied even when bytes were dropped; they are never retried.
    setp(m_data.get(), m_data.get() + m_size);
    return written == buffered;
}
} // namespace detail

KavroHTTPResponseStream::KavroHTTPResponseStream(KavroHTTPServerSession& session)
    : detail::ResponseBufferHolder(session), std::ostream(&bytes)
{
}

KavroHTTPResponseStream::~KavroHTTPResponseStream() = default;

void KavroHTTPResponseStream::start(const std::string& head, int64_t limit)
{
    // Failure flags from the previous response would otherwise block every write to this one.
    clear();
    bytes.start(head, limit);
}

void KavroHTTPResponseStream::finish()
{
    // Flushing first sends what is buffered, which release() would otherwise drop.
    flush();
    bytes.release();
}
