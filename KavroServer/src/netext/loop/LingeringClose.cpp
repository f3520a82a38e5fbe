#include "netext/loop/LingeringClose.h"

#include "netext/tls/KavroSecureStreamSocketImpl.h"
#include "netext/shared/SocketEnd.h"
#include "netext/shared/ThreadSanitizerSync.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>

namespace
{
// Reads what has arrived on the descriptor, without waiting, and drops it:
// the bytes read, -1 once the peer has ended its side (or the socket
// failed). Stops after limit bytes.
int64_t readAndDrop(int descriptor, int64_t limit, bool& ended)
{
    std::array<char, 16384> sink{};
    int64_t read = 0;
    while (read <= limit)
    {
        const ssize_t n = ::recv(descriptor, sink.data(), sink.size(), MSG_DONTWAIT);
        if (n > 0)
        {
            read += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
    }
    return read;
}

// worthWaiting() for an open descriptor with queued bytes unacknowledged.
bool worthWaitingWith(int descriptor, int64_t queued)
{
    if (resetArmed(descriptor) || tcpClosed(descriptor))
        return false;
    // Bytes the peer has yet to take, or bytes it may still send: the
    // kernel answers those with a reset once the socket is closed.
    return queued > 0 || !peerClosed(descriptor);
}
} // namespace

bool LingeringClose::worthWaiting(const Poco::Net::StreamSocket& socket)
{
    const int descriptor = socket.impl()->sockfd();
    return descriptor >= 0 && worthWaitingWith(descriptor, unacknowledgedBytes(descriptor));
}

bool LingeringClose::start(KeepAliveLoop& loop, Poco::Net::StreamSocket socket, Terms terms,
                           std::shared_ptr<void>& claims, LingerBudget& budget)
{
    const int descriptor = socket.impl()->sockfd();
    const int64_t queued = unacknowledgedBytes(descriptor);
    if (descriptor < 0 || !worthWaitingWith(descriptor, queued))
        return false;
    std::optional<LingerBudget::Share> share = budget.take(queued, descriptor);
    if (!share)
    {
        // Past the server's bound: what is queued is dropped now rather than
        // left to the kernel.
        if (queued > 0)
            resetOnClose(descriptor);
        return false;
    }
    const auto lingering = std::make_shared<LingeringClose>(std::move(socket), std::move(terms), claims,
                                                            std::move(*share));
    if (loop.parkSending(lingering, lingering->checkInterval()))
    {
        claims.reset();
        return true;
    }
    // Refused (the loop is stopping, the descriptor cannot be watched): the
    // caller closes as usual, the bytes left to the kernel as any close
    // leaves them.
    lingering->handBack();
    return false;
}

LingeringClose::LingeringClose(Poco::Net::StreamSocket socket, Terms terms, std::shared_ptr<void> claims,
                               LingerBudget::Share share)
    : m_socket(std::move(socket))
    , m_descriptor(m_socket.impl()->sockfd())
    , m_terms(std::move(terms))
    , m_share(std::move(share))
    , m_claims(std::move(claims))
{
    m_queued = unacknowledgedBytes(m_descriptor);
    if (m_queued > 0)
        m_bulk.emplace(m_socket);
    // The end of the stream goes right after the last byte, not once the
    // loop has a turn for it.
    finishWriting();
}

LingeringClose::~LingeringClose()
{
    // Before the descriptor closes, which the budget must not reach after.
    m_share.reset();
    if (m_handedBack)
    {
        // Handed back to its connection, which closes the socket itself.
        m_claims.reset();
        socketUseEnded(m_socket.impl());
        return;
    }
    try
    {
        // Before the descriptor closes: whoever might still reach it (the
        // lifetime cap) lets go of it first.
        if (m_terms.beforeClose)
            m_terms.beforeClose();
    }
    catch (...)
    {
    }
    // Ended with bytes still queued (the deadline or the lifetime passed, or
    // the loop stopped): they are dropped, not left to the kernel. Bytes that
    // arrived since the last turn are taken, so that an ordinary close does
    // not become a reset for them.
    bool ended = false;
    readAndDrop(m_descriptor, MAX_DROPPED, ended);
    if (!tcpClosed(m_descriptor) && unacknowledgedBytes(m_descriptor) > 0)
        resetOnClose(m_descriptor);
    try
    {
        m_socket.close();
    }
    catch (...)
    {
        // A socket that failed closes all the same.
    }
    // The connection this close was handed from may drop the socket's last
    // reference on another thread.
    socketUseEnded(m_socket.impl());
    // Counted against its client's limits until here.
    m_claims.reset();
}

std::chrono::milliseconds LingeringClose::checkInterval() const
{
    // Often enough to see a quiet peer within about QUIET.
    return std::min(SendDeadline::checkInterval(m_terms.deadline.timeout()), QUIET / 2);
}

bool LingeringClose::finishWriting()
{
    if (m_writingShut)
        return true;
    if (auto* tls = dynamic_cast<KavroSecureStreamSocketImpl*>(m_socket.impl()))
    {
        if (!tls->closeNotifyWithoutWait())
            return false;
    }
    ::shutdown(m_descriptor, SHUT_WR);
    m_writingShut = true;
    return true;
}

bool LingeringClose::dropArrived(Clock::time_point now)
{
    if (m_peerEnded)
        return true;
    bool ended = false;
    const int64_t read = readAndDrop(m_descriptor, MAX_DROPPED - m_dropped, ended);
    m_peerEnded = ended;
    if (read > 0)
    {
        m_dropped += read;
        m_lastArrival = now;
    }
    if (m_dropped <= MAX_DROPPED)
        return true;
    resetOnClose(m_descriptor);
    return false;
}

bool LingeringClose::over(Clock::time_point now)
{
    if (tcpClosed(m_descriptor) || now >= m_terms.lifetimeEnd)
        return true;
    if (!m_writingShut || unacknowledgedBytes(m_descriptor) > 0)
        return false;
    if (!m_takenAt)
        m_takenAt = now;
    return m_peerEnded || now - std::max(*m_takenAt, m_lastArrival) >= QUIET ||
           now - *m_takenAt >= LONGEST_AFTER_TAKEN;
}

bool LingeringClose::account(Clock::time_point now)
{
    // Progress is the client reading: the end of the window it offers
    // moving on (see SendDeadline), not its kernel acknowledging bytes it
    // holds unread; where the kernel tells no window, what it acknowledged.
    const std::optional<uint64_t> readBefore = m_terms.deadline.furthestEnd();
    m_terms.deadline.look(now);
    const std::optional<uint64_t> readNow = m_terms.deadline.furthestEnd();
    const int64_t queued = unacknowledgedBytes(m_descriptor);
    const bool reading = readNow ? readBefore && *readNow > *readBefore : queued < m_queued;
    m_queued = std::min(m_queued, queued);
    if (!m_share->update(queued, reading, now))
        return false;
    if (m_bulk)
    {
        // A lone FIN or close_notify left is no bulk body.
        if (m_takenAt || queued <= 1)
            m_bulk.reset();
        else
            m_bulk->share();
    }
    return true;
}

KeepAliveLoop::Next LingeringClose::onWritable()
{
    const Clock::time_point now = Clock::now();
    if (!account(now) || !dropArrived(now) || over(now))
        return KeepAliveLoop::Next::End;
    // Until the close_notify has gone, woken whenever the socket takes bytes.
    return finishWriting() ? KeepAliveLoop::Next::Drain : KeepAliveLoop::Next::Keep;
}

bool LingeringClose::onCheck()
{
    const Clock::time_point now = Clock::now();
    if (!account(now) || !dropArrived(now) || over(now))
        return false;
    // Once everything is taken only the peer's quiet is waited for.
    if (m_takenAt)
        return true;
    // account() has looked at how far the client has read.
    return !m_terms.deadline.passed(now);
}
