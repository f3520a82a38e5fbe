/*
 * Collects response-head bytes in a fixed array inside the object and passes them to the session's
 * writeHead() in one call, either when the stream is synced or when the array fills. The put area
 * stops one byte short of the array, so overflow() can store the extra character in that spare
 * slot before it syncs. The stream's own sync() just forwards to the buffer's pubsync().
 */
#include "netext/httpserver/KavroHTTPHeaderOutputStream.h"

#include "netext/httpserver/KavroHTTPServerSession.h"

namespace detail
{
HeadBuffer::HeadBuffer(KavroHTTPServerSession& session) : m_session(session)
{
    // One place is kept free for the character that overflows.
    setp(m_data.data(), m_data.data() + SIZE - 1);
}

HeadBuffer::int_type HeadBuffer::overflow(int_type c)
{
    if (!traits_type::eq_int_type(c, traits_type::eof()))
    {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    // not_eof() keeps a flush request (an EOF argument) from being read as a failure when the
    // write succeeded.
    return sync() == 0 ? traits_type::not_eof(c) : traits_type::eof();
}

int HeadBuffer::sync()
{
    const std::streamsize buffered = pptr() - pbase();
    if (buffered == 0)
        return 0;
    if (m_session.writeHead(pbase(), buffered) != buffered)
        return -1;
    setp(m_data.data(), m_data.data() + SIZE - 1);
    return 0;
}
} // namespace detail

KavroHTTPHeaderOutputStream::KavroHTTPHeaderOutputStream(KavroHTTPServerSession& session)
    : detail::HeadBufferHolder(session), std::ostream(&head)
{
}

KavroHTTPHeaderOutputStream::~KavroHTTPHeaderOutputStream() = default;

int KavroHTTPHeaderOutputStream::sync()
{
    return head.pubsync();
}
