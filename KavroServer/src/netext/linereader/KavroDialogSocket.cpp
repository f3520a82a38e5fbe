/*
 * Buffers a stream socket's receives in one heap block, with m_next to m_end marking the bytes not
 * yet taken. refill receives only when that range is empty, and get, peek, receiveLine,
 * receiveRawBytes and flushBytes all take from it, so one receive serves many small reads.
 * receiveLine scans the buffer for CR or LF a run at a time and records how long the line end was.
 * flushBytes can bypass the buffer and drop bytes in the kernel with recv and MSG_TRUNC. Copies
 * and assignments share the socket but start with an empty buffer.
 */
#include "netext/linereader/KavroDialogSocket.h"

#include <Poco/Error.h>
#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/socket.h>

namespace
{
const unsigned char CR = '\r';
const unsigned char LF = '\n';

bool isLineEnd(unsigned char c)
{
    return c == CR || c == LF;
}
} // namespace

KavroDialogSocket::KavroDialogSocket()
{
    allocBuffer();
}

KavroDialogSocket::KavroDialogSocket(const Poco::Net::SocketAddress& address)
    : Poco::Net::StreamSocket(address)
{
    allocBuffer();
}

KavroDialogSocket::KavroDialogSocket(const Poco::Net::Socket& socket)
    : Poco::Net::StreamSocket(socket)
{
    allocBuffer();
}

KavroDialogSocket::KavroDialogSocket(const KavroDialogSocket& socket)
    : Poco::Net::StreamSocket(socket)
{
    allocBuffer();
}

KavroDialogSocket::~KavroDialogSocket() = default;

KavroDialogSocket& KavroDialogSocket::operator=(const Poco::Net::Socket& socket)
{
    Poco::Net::StreamSocket::operator=(socket);
    // Bytes buffered from the old socket belong to it, so they are dropped.
    m_next = m_end = m_buffer.get();
    return *this;
}

KavroDialogSocket& KavroDialogSocket::operator=(const KavroDialogSocket& socket)
{
    // Self-assignment must keep the buffer, or its unread bytes would be lost.
    if (this != &socket)
    {
        Poco::Net::StreamSocket::operator=(socket);
        m_next = m_end = m_buffer.get();
    }
    return *this;
}

void KavroDialogSocket::allocBuffer()
{
    m_buffer.reset(new unsigned char[RECEIVE_BUFFER_SIZE]);
    m_next = m_end = m_buffer.get();
}

void KavroDialogSocket::refill()
{
    if (m_next != m_end)
        return;
    // An exception leaves the buffer empty, as it is now.
    const int n = receiveBytes(m_buffer.get(), RECEIVE_BUFFER_SIZE, 0);
    // A receive of 0 at the end of the stream leaves the range empty, which get, peek and
    // receiveLine read as the end.
    if (n > 0)
    {
        m_next = m_buffer.get();
        m_end = m_next + n;
    }
}

int KavroDialogSocket::get()
{
    refill();
    if (m_next == m_end)
        return EOF_CHAR;
    return *m_next++;
}

int KavroDialogSocket::peek()
{
    refill();
    if (m_next == m_end)
        return EOF_CHAR;
    return *m_next;
}

bool KavroDialogSocket::receiveLine(std::string& line, std::size_t lineLengthLimit)
{
    m_lastLineEndLength = 0;
    for (;;)
    {
        refill();
        if (m_next == m_end)
            return false;

        // Take the run of line characters in the buffer at once.
        unsigned char* stop = std::find_if(m_next, m_end, isLineEnd);
        const std::size_t count = static_cast<std::size_t>(stop - m_next);
        // Example: limit 10, line already holding 8 and a run of 5: 13 exceeds 10, so m_next moves
        // 2 + 1 = 3 bytes and the line is rejected.
        if (lineLengthLimit != 0 && line.size() + count > lineLengthLimit)
        {
            // The character after the limit is taken, as a byte-wise read would.
            m_next += (lineLengthLimit > line.size() ? lineLengthLimit - line.size() : 0) + 1;
            throw Poco::IOException("Line too long");
        }
        line.append(reinterpret_cast<const char*>(m_next), count);
        m_next = stop;
        // No line end in this receive: the run stays in line and the next receive continues it.
        if (m_next == m_end)
            continue;

        const unsigned char end = *m_next++;
        m_lastLineEndLength = 1;
        // peek may wait for a fresh receive when the CR was the last buffered byte.
        if (end == CR && peek() == LF)
        {
            ++m_next;
            m_lastLineEndLength = 2;
        }
        return true;
    }
}

bool KavroDialogSocket::receiveMessage(std::string& message)
{
    message.clear();
    return receiveLine(message, MAX_MESSAGE_LENGTH);
}

int KavroDialogSocket::receiveRawBytes(void* buffer, int length)
{
    refill();
    // A negative length counts as 0.
    const int n = std::min(buffered(), std::max(length, 0));
    if (n > 0)
    {
        std::memcpy(buffer, m_next, static_cast<std::size_t>(n));
        m_next += n;
    }
    return n;
}

int KavroDialogSocket::flushBytes(int length)
{
    // A large discard with nothing buffered skips the buffer: the kernel
    // drops up to length bytes without copying them (plain TCP only; a TLS
    // stream must be decrypted to be read at all).
    if (m_next == m_end && length > RECEIVE_BUFFER_SIZE && !impl()->secure())
        return discardFromSocket(length);
    refill();
    const int n = std::min(buffered(), std::max(length, 0));
    m_next += n;
    return n;
}

int KavroDialogSocket::discardFromSocket(int length)
{
    const int fd = impl()->sockfd();
    for (;;)
    {
        // MSG_TRUNC on a TCP socket makes the kernel discard up to length bytes with no buffer
        // given; it returns the count, and 0 when the peer closed.
        const ssize_t n = ::recv(fd, nullptr, static_cast<std::size_t>(length), MSG_TRUNC);
        if (n >= 0)
            return static_cast<int>(n);
        const int error = errno;
        if (error == EINTR)
            continue;
        // The socket's receive time-out shows up as EAGAIN and is raised as Poco's
        // TimeoutException.
        if (error == EAGAIN || error == EWOULDBLOCK)
            throw Poco::TimeoutException();
        if (error == ECONNRESET)
            throw Poco::Net::ConnectionResetException();
        throw Poco::Net::NetException(Poco::Error::getMessage(error), error);
    }
}
