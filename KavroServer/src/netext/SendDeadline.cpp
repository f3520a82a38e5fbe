#include "netext/SendDeadline.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketImpl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>

#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace
{
// The framework's mapping of an error number to its socket exceptions, so
// that a failed send here reads the same as a failed sendBytes to callers.
struct SocketErrors : Poco::Net::SocketImpl
{
    using Poco::Net::SocketImpl::error;
};

constexpr std::chrono::milliseconds SHORTEST_CHECK{10};

// Where the kernel's TCP_INFO record holds the bytes the peer acknowledged
// (tcpi_bytes_acked, since Linux 4.1) and the window it offers beyond them
// (tcpi_snd_wnd, since Linux 5.4); the C library's own copy of the record
// stops before both.
constexpr std::size_t BYTES_ACKED_OFFSET = 120;
constexpr std::size_t SEND_WINDOW_OFFSET = 228;
} // namespace

void throwSocketError(int error)
{
    SocketErrors::error(error);
    // error() always throws; this keeps the promise of [[noreturn]] visible.
    throw Poco::Net::NetException("socket error", error);
}

std::optional<uint64_t> receiveWindowEnd(int descriptor)
{
    if (descriptor < 0)
        return std::nullopt;
    unsigned char info[256] = {};
    socklen_t length = sizeof(info);
    uint64_t acked = 0;
    uint32_t window = 0;
    if (::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, info, &length) != 0 ||
        length < BYTES_ACKED_OFFSET + sizeof(acked))
        return std::nullopt;
    std::memcpy(&acked, info + BYTES_ACKED_OFFSET, sizeof(acked));
    if (length >= SEND_WINDOW_OFFSET + sizeof(window))
        std::memcpy(&window, info + SEND_WINDOW_OFFSET, sizeof(window));
    return acked + window;
}

void resetOnClose(int descriptor)
{
    const linger reset{1, 0};
    if (descriptor >= 0)
        ::setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
}

std::chrono::milliseconds SendDeadline::bodyTimeout(std::chrono::milliseconds sendTimeout)
{
    if (sendTimeout.count() <= 0)
        return sendTimeout;
    return sendTimeout + sendTimeout / 6;
}

std::chrono::milliseconds SendDeadline::checkInterval(std::chrono::milliseconds timeout)
{
    return std::max(timeout / 16, SHORTEST_CHECK);
}

SendDeadline::SendDeadline(int descriptor, std::chrono::milliseconds timeout, Clock::time_point now)
    : m_descriptor(descriptor)
    , m_timeout(timeout)
    , m_due(now + timeout)
    , m_furthestEnd(receiveWindowEnd(descriptor))
    , m_tellsWindow(m_furthestEnd.has_value())
{
}

void SendDeadline::credit(uint64_t bytes, Clock::time_point now)
{
    // Whole milliseconds of credit; the remainder waits for the next bytes.
    m_uncredited += bytes;
    const uint64_t milliseconds = m_uncredited * 1000 / LEAST_RATE;
    m_uncredited -= milliseconds * LEAST_RATE / 1000;
    const Clock::time_point latest = now + m_timeout;
    const Clock::duration room = m_due < latest ? latest - m_due : Clock::duration::zero();
    m_due += std::min<Clock::duration>(std::chrono::milliseconds(std::min<uint64_t>(milliseconds, INT32_MAX)), room);
}

void SendDeadline::windowEndsAt(uint64_t windowEnd, Clock::time_point now)
{
    m_tellsWindow = true;
    // Only an end past the furthest seen counts: the kernel draws the window
    // in while TCP memory is short and offers it again later, which is no
    // reading.
    if (m_furthestEnd && windowEnd <= *m_furthestEnd)
        return;
    if (m_furthestEnd)
        credit(windowEnd - *m_furthestEnd, now);
    m_furthestEnd = windowEnd;
}

void SendDeadline::took(int64_t bytes, Clock::time_point now)
{
    if (!m_tellsWindow && bytes > 0)
        credit(static_cast<uint64_t>(bytes), now);
}

bool SendDeadline::expired(Clock::time_point now)
{
    if (m_timeout.count() <= 0)
        return false;
    if (m_tellsWindow)
    {
        if (const std::optional<uint64_t> windowEnd = receiveWindowEnd(m_descriptor))
            windowEndsAt(*windowEnd, now);
    }
    if (!passed(now))
        return false;
    resetOnClose(m_descriptor);
    return true;
}

void SendDeadline::check(Clock::time_point now)
{
    if (expired(now))
        throw Poco::TimeoutException("the peer takes no more of the body");
}

std::chrono::milliseconds SendDeadline::left(Clock::time_point now) const
{
    if (m_timeout.count() <= 0)
        return std::chrono::milliseconds::max();
    if (m_due <= now)
        return std::chrono::milliseconds::zero();
    return std::chrono::duration_cast<std::chrono::milliseconds>(m_due - now);
}

void waitWritable(int descriptor, SendDeadline& deadline, bool readable)
{
    const std::chrono::milliseconds interval = SendDeadline::checkInterval(deadline.timeout());
    for (;;)
    {
        deadline.check();
        const std::chrono::milliseconds left = deadline.left();
        const int waitMs = left == std::chrono::milliseconds::max()
                               ? -1
                               : static_cast<int>(std::min<std::chrono::milliseconds::rep>(
                                     std::min(left, interval).count(), INT_MAX));
        pollfd writable{descriptor, static_cast<short>(readable ? POLLIN : POLLOUT), 0};
        const int ready = ::poll(&writable, 1, waitMs);
        if (ready > 0)
            return;
        if (ready < 0 && errno != EINTR)
            throwSocketError(errno);
        // Time to look, or a signal: the deadline decides at the top.
    }
}

int64_t sendNow(int descriptor, const char* data, int64_t length, int flags)
{
    const size_t piece = static_cast<size_t>(std::min<int64_t>(length, INT_MAX));
    for (;;)
    {
        const ssize_t n = ::send(descriptor, data, piece, MSG_NOSIGNAL | MSG_DONTWAIT | flags);
        if (n >= 0)
            return n;
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK)
            return 0;
        if (error != EINTR)
            throwSocketError(error);
    }
}

int64_t sendWithin(int descriptor, const char* data, int64_t length, SendDeadline& deadline, int64_t& sent, int flags)
{
    sent = 0;
    while (sent < length)
    {
        const int64_t n = sendNow(descriptor, data + sent, length - sent, flags);
        if (n > 0)
        {
            sent += n;
            deadline.took(n);
            continue;
        }
        waitWritable(descriptor, deadline);
    }
    return sent;
}
