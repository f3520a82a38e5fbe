#include "netext/httpserver/KavroHTTPHeaderInputStream.h"

#include "netext/httpserver/KavroHTTPServerSession.h"

#include <cstring>
#include <memory>
#include <string>

namespace detail
{
HeaderLineBuffer::HeaderLineBuffer(KavroHTTPServerSession& session) : m_session(session)
{
    reset();
}

void HeaderLineBuffer::reset()
{
    m_end = false;
    m_lineStart = true;
    m_beforeRequestLine = true;
    m_lines.reset();
    // A CR dropped with the empty lines before the head, its LF missing,
    // is the head's first byte.
    if (m_session.takeStrayCr())
        m_lines.add('\r');
    m_data = threadBlock();
    setg(m_data, m_data, m_data);
}

void HeaderLineBuffer::release()
{
    setg(nullptr, nullptr, nullptr);
    m_data = nullptr;
}

char* HeaderLineBuffer::threadBlock()
{
    // Made on first use: threads that never read an HTTP header (line
    // sessions, thousands of them) keep no block.
    thread_local std::unique_ptr<char[]> block;
    if (!block)
        block = std::make_unique<char[]>(SIZE);
    return block.get();
}

HeaderLineBuffer::int_type HeaderLineBuffer::underflow()
{
    if (gptr() < egptr())
        return traits_type::to_int_type(*gptr());
    if (!m_data)
        reset();
    // Keep a few characters for putting back, as buffered stream buffers do.
    std::size_t putback = static_cast<std::size_t>(gptr() - eback());
    if (putback > PUTBACK)
        putback = PUTBACK;
    if (putback > 0)
        std::memmove(m_data + (PUTBACK - putback), gptr() - putback, putback);
    const int n = readLine(m_data + PUTBACK, static_cast<std::streamsize>(SIZE - PUTBACK));
    if (n <= 0)
        return traits_type::eof();
    setg(m_data + (PUTBACK - putback), m_data + PUTBACK, m_data + PUTBACK + n);
    return traits_type::to_int_type(*gptr());
}

int HeaderLineBuffer::readLine(char* buffer, std::streamsize length)
{
    // One line (or the part of it that fits, the rest following with the
    // next call); an empty line ("\r\n", or a bare "\n", which breaks the
    // header anyway) ends the header. Every byte passes the line check.
    static const int eof = std::char_traits<char>::eof();
    if (m_end)
        return 0;
    char* const start = buffer;
    int n = 0;
    int ch = m_session.nextByte();
    // Empty lines before the request line are no part of the head, as many
    // as the session allows (see EMPTY_LINES_BEFORE_REQUEST).
    while (m_beforeRequestLine && ch == '\r')
    {
        const int next = m_session.nextByte();
        if (next == '\n' && m_session.takeEmptyLine())
        {
            ch = m_session.nextByte();
            continue;
        }
        // The CR begins the head (which an empty line would end).
        m_beforeRequestLine = false;
        m_session.requestLineBegun();
        *buffer++ = '\r';
        m_lines.add('\r');
        ++n;
        ch = next;
    }
    if (m_beforeRequestLine && ch != eof)
    {
        m_beforeRequestLine = false;
        m_session.requestLineBegun();
    }
    while (ch != eof && ch != '\n' && n < length - 1)
    {
        *buffer++ = static_cast<char>(ch);
        m_lines.add(static_cast<char>(ch));
        ++n;
        ch = m_session.nextByte();
    }
    if (ch != eof)
    {
        *buffer++ = static_cast<char>(ch);
        m_lines.add(static_cast<char>(ch));
        ++n;
        if (ch == '\n' && m_lineStart && (n == 1 || (n == 2 && start[0] == '\r')))
            m_end = true;
    }
    m_lineStart = ch == '\n';
    return n;
}
} // namespace detail

KavroHTTPHeaderInputStream::KavroHTTPHeaderInputStream(KavroHTTPServerSession& session)
    : detail::HeaderLineBufferHolder(session), std::istream(&lines)
{
}

KavroHTTPHeaderInputStream::~KavroHTTPHeaderInputStream() = default;

void KavroHTTPHeaderInputStream::reset()
{
    lines.reset();
    clear();
}

void KavroHTTPHeaderInputStream::release()
{
    lines.release();
}
