/*
 * Buffers a response's bytes behind a head copied in first, and writes them to the session with
 * raw writes capped by a byte limit. start() primes the buffer for each response, and overflow()
 * and sync() flush it through writeBuffered(), which counts down what the limit still allows.
 * Bytes beyond the limit are dropped and reported as a failed write.
 */
#include "netext/KavroHTTPResponseStream.h"

#include "netext/KavroHTTPServerSession.h"

#include <algorithm>
#include <cstring>

namespace detail
{
ResponseBuffer::ResponseBuffer(KavroHTTPServerSession& session) : m_session(session), m_data(SIZE)
{
    setp(m_data.data(), m_data.data() + m_data.size());
}

void ResponseBuffer::start(const std::string& head, int64_t limit)
{
    // The buffer grows to fit a head longer than SIZE and never shrinks back.
    if (head.size() > m_data.size())
        m_data.resize(head.size());
    std::memcpy(m_data.data(), head.data(), head.size());
    setp(m_data.data(), m_data.data() + m_data.size());
    // The head counts as already written, so it leaves with the first flush and counts against the
    // limit. For example, a 200-byte head with limit 1000 leaves 800 bytes for the body.
    pbump(static_cast<int>(head.size()));
    m_remaining = limit;
}

ResponseBuffer::int_type ResponseBuffer::overflow(int_type c)
{
    // A successful flush empties the buffer, which leaves room for the pending character at
    // pptr().
    if (!writeBuffered())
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
    // A negative remaining count is treated as zero. For example, 500 buffered bytes with 300
    // remaining writes 300, leaves remaining at 0 and returns false.
    const int64_t allowed = std::min(buffered, std::max<int64_t>(m_remaining, 0));
    int64_t written = 0;
    while (written < allowed)
    {
        // A network failure raises the session's exception (recorded there too).
        const int n = m_session.writeRaw(pbase() + written, allowed - written);
        if (n <= 0)
            break;
        written += n;
    }
    m_remaining -= written;
    // The buffer is reset even after a short write, so bytes that were not written are discarded
    // rather than retried.
    setp(m_data.data(), m_data.data() + m_data.size());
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
    // Clears the error bits that an earlier failed flush set on the stream, so the new response
    // starts out good.
    clear();
    bytes.start(head, limit);
}
