/*
 * Receives pass through three steps in order. Bytes held in the push-back buffer come first. Next
 * comes a wait on the receive watch. Last comes a head deadline, which shrinks the receive
 * time-out to what is left and keeps the old time-out until boundReceives() restores it. Sends
 * only feed the send-queue bound. poll() reports readable while pushed-back bytes wait. The
 * destructor marks the socket's deletion as following its last use, for ThreadSanitizer.
 */
#include "netext/sockets/KnownAddressSocketImpl.h"

#include "netext/shared/ThreadSanitizerSync.h"

#include <Poco/Exception.h>
#include <Poco/Net/Socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <sys/socket.h>

namespace
{
Poco::Net::SocketAddress localAddressOf(poco_socket_t sockfd)
{
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    // A failed lookup leaves an empty address rather than failing the accept.
    if (::getsockname(sockfd, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return {};
    return Poco::Net::SocketAddress(reinterpret_cast<const sockaddr*>(&storage), length);
}
} // namespace

KnownAddressSocketImpl::KnownAddressSocketImpl(poco_socket_t sockfd, const Poco::Net::SocketAddress& peer)
    : Poco::Net::StreamSocketImpl(sockfd), m_local(localAddressOf(sockfd)), m_peer(peer)
{
}

KnownAddressSocketImpl::~KnownAddressSocketImpl()
{
    socketDeletionFollowsUse(this);
}

Poco::Net::SocketAddress KnownAddressSocketImpl::address()
{
    return m_local;
}

Poco::Net::SocketAddress KnownAddressSocketImpl::peerAddress()
{
    return m_peer;
}

int KnownAddressSocketImpl::receiveBytes(void* buffer, int length, int flags)
{
    if (!m_pushBack.empty())
        return (flags & MSG_PEEK) ? m_pushBack.copy(buffer, length) : m_pushBack.take(buffer, length);
    if (m_watch && getBlocking())
        awaitWatched();
    if (m_headDeadline && getBlocking())
    {
        // Bytes already there are taken without a wait, and without
        // changing the time-out (a peek must wait for its low-water mark).
        if (!(flags & MSG_PEEK))
        {
            const int n = receiveWithoutWait(buffer, length, flags);
            if (n >= 0)
                return n;
        }
        // Only the first bounded receive saves the time-out, so later ones do not save one that is
        // already shortened.
        if (!m_unboundTimeout)
            m_unboundTimeout = getReceiveTimeout();
        const auto left = m_headDeadline->left(HeadDeadline::Clock::now());
        // left is in milliseconds and Timespan takes microseconds: 37 ms left sets a 37000 µs
        // time-out.
        setReceiveTimeout(Poco::Timespan(left.count() * 1000));
    }
    return Poco::Net::StreamSocketImpl::receiveBytes(buffer, length, flags);
}

void KnownAddressSocketImpl::awaitWatched()
{
    using Clock = HeadDeadline::Clock;
    // As long as the receive itself may wait: until a head's deadline, or
    // its time-out from now.
    std::optional<Clock::time_point> limit;
    if (m_headDeadline)
        limit = m_headDeadline->at();
    else if (getReceiveTimeout() > 0)
        limit = Clock::now() + std::chrono::microseconds(getReceiveTimeout().totalMicroseconds());
    while (m_watch)
    {
        std::chrono::milliseconds wait = m_watch->interval();
        if (limit)
        {
            const Clock::time_point now = Clock::now();
            if (now >= *limit)
                throw Poco::TimeoutException();
            // ceil keeps a wait of under a millisecond from rounding down to zero: 0.3 ms left
            // waits 1 ms.
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*limit - now));
        }
        if (Poco::Net::StreamSocketImpl::poll(Poco::Timespan(wait.count() * 1000),
                                              Poco::Net::Socket::SELECT_READ | Poco::Net::Socket::SELECT_ERROR))
            return;
        // A watch with nothing left to watch is dropped for good, and the receive then waits as it
        // would without one.
        if (!m_watch->look())
            m_watch = nullptr;
    }
}

void KnownAddressSocketImpl::boundReceives(const std::optional<HeadDeadline>& deadline)
{
    m_headDeadline = deadline;
    // Setting a deadline, or clearing one that never changed the time-out, leaves the time-out
    // alone.
    if (m_headDeadline || !m_unboundTimeout)
        return;
    const Poco::Timespan timeout = *m_unboundTimeout;
    m_unboundTimeout.reset();
    setReceiveTimeout(timeout);
}

int KnownAddressSocketImpl::sendBytes(const void* buffer, int length, int flags)
{
    const int sent = Poco::Net::StreamSocketImpl::sendBytes(buffer, length, flags);
    // A negative count adds nothing to the bound.
    m_sendQueue.sent(sent);
    return sent;
}

bool KnownAddressSocketImpl::poll(const Poco::Timespan& timeout, int mode)
{
    if ((mode & Poco::Net::Socket::SELECT_READ) && !m_pushBack.empty())
        return true;
    return Poco::Net::StreamSocketImpl::poll(timeout, mode);
}

int KnownAddressSocketImpl::receiveArrived(int capacity)
{
    return m_pushBack.fill(capacity, [this](char* block, int size) { return receiveWithoutWait(block, size, 0); });
}

int KnownAddressSocketImpl::receiveWithoutWait(void* buffer, int length, int flags)
{
    ssize_t n = 0;
    do
    {
        // MSG_DONTWAIT makes only this call non-blocking, without changing the socket's mode; a
        // negative length is clamped to 0.
        n = ::recv(sockfd(), buffer, static_cast<std::size_t>(std::max(length, 0)), flags | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return -1;
    if (n < 0)
        error(); // throws the framework's exception for errno
    return static_cast<int>(n);
}
