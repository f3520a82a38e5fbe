#include "netext/deadlines/SendDeadline.h"

#include "netext/shared/SocketEnd.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketImpl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>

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

// Waits until the socket is ready for the events or has failed, looking at
// the deadline every checkInterval() (see waitWritable()).
void waitUntil(int descriptor, short events, SendDeadline& deadline)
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
        pollfd ready{descriptor, events, 0};
        const int count = ::poll(&ready, 1, waitMs);
        if (count > 0)
            return;
        if (count < 0 && errno != EINTR)
            throwSocketError(errno);
        // Time to look, or a signal: the deadline decides at the top.
    }
}
} // namespace

void throwSocketError(int error)
{
    SocketErrors::error(error);
    // error() always throws; this keeps the promise of [[noreturn]] visible.
    throw Poco::Net::NetException("socket error", error);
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
    : m_descriptor(descriptor), m_timeout(timeout), m_start(now), m_due(now + timeout)
{
    look(now);
}

std::chrono::milliseconds SendDeadline::silenceAllowed() const
{
    if (m_timeout.count() <= 0)
        return m_timeout;
    // The fill is at most 3 * SMALL_WINDOW or twice a window of 32 bits: no
    // overflow.
    const uint64_t queue =
        m_largestWindow > SMALL_WINDOW ? 2 * m_largestWindow : m_firstFill - std::min(m_firstFill, SMALL_WINDOW);
    return m_timeout + std::chrono::milliseconds(queue * 1000 / LEAST_RATE);
}

void SendDeadline::credit(uint64_t bytes, Clock::time_point now)
{
    // Whole milliseconds of credit; the remainder waits for the next bytes.
    m_uncredited += bytes;
    const uint64_t milliseconds = m_uncredited * 1000 / LEAST_RATE;
    m_uncredited -= milliseconds * LEAST_RATE / 1000;
    const std::chrono::milliseconds earned(std::min<uint64_t>(milliseconds, INT32_MAX));
    const Clock::time_point latest = now + silenceAllowed();
    const Clock::duration room = m_due < latest ? latest - m_due : Clock::duration::zero();
    const Clock::duration granted = std::min<Clock::duration>(earned, room);
    m_due += granted;
    m_refused += std::chrono::duration_cast<std::chrono::milliseconds>(earned - granted);
}

void SendDeadline::restoreRefused(Clock::time_point now)
{
    const Clock::time_point latest = now + silenceAllowed();
    if (m_due >= latest || m_refused.count() <= 0)
        return;
    const std::chrono::milliseconds back =
        std::min(m_refused, std::chrono::duration_cast<std::chrono::milliseconds>(latest - m_due));
    m_due += back;
    m_refused -= back;
}

void SendDeadline::noteFirstFill(const OfferedWindow& window, Clock::time_point now)
{
    if (m_shutAt)
    {
        // Taken once the window has stayed shut for FILL_CONFIRM; a window
        // reopened sooner by a whole segment belongs to a peer that reads
        // fast (a queue packed tighter offers less).
        if (window.end() >= m_shutEnd + std::max<uint64_t>(window.segment, 1))
            m_shutAt.reset();
        else if (now - *m_shutAt >= FILL_CONFIRM)
        {
            m_firstFill = m_shutFill;
            m_shutAt.reset();
        }
        return;
    }
    if (m_shutSeen)
        return;
    // A window that first shuts later shut after the peer had read: what
    // got through by then tells nothing of its queue.
    if (now - m_start > FILL_EARLY)
    {
        m_shutSeen = true;
        return;
    }
    if (window.room >= std::max<uint64_t>(window.segment, 1))
        return;
    m_shutSeen = true;
    // More got through before the window first shut than any buffer of a
    // small window holds: the peer was reading then, and what it holds now
    // is no more than a small buffer does.
    const uint64_t fill = window.end() - std::min(window.end(), m_startAcked);
    if (fill > std::max(2 * m_largestWindow, FILL_MOST))
        return;
    m_shutAt = now;
    m_shutEnd = window.end();
    m_shutFill = fill;
}

void SendDeadline::offered(const OfferedWindow& window, Clock::time_point now)
{
    m_tellsWindow = true;
    const std::chrono::milliseconds silenceBefore = silenceAllowed();
    m_largestWindow = std::max({m_largestWindow, window.room, 2 * window.segment});
    if (!m_furthestEnd)
        m_startAcked = window.acked;
    noteFirstFill(window, now);
    // Credit refused while less silence was allowed is owed once more is:
    // the window the peer filled shows only as it shuts, after the room
    // announced on the way was credited.
    if (silenceAllowed() > silenceBefore)
        restoreRefused(now);
    // Only an end past the furthest seen counts: the kernel draws the window
    // in while TCP memory is short and offers it again later, which is no
    // reading.
    // The room of the first window seen counts as if the end had moved on
    // from what was acknowledged: a peer offering megabytes at once has
    // them to read before its kernel offers more.
    const uint64_t end = window.end();
    const uint64_t furthest = m_furthestEnd ? *m_furthestEnd : window.acked;
    m_furthestEnd = std::max(furthest, end);
    if (end > furthest)
        credit(end - furthest, now);
}

void SendDeadline::look(Clock::time_point now)
{
    if (const std::optional<OfferedWindow> window = offeredWindow(m_descriptor))
        offered(*window, now);
}

void SendDeadline::took(int64_t bytes, Clock::time_point now)
{
    if (m_tellsWindow)
        look(now);
    else if (bytes > 0)
        credit(static_cast<uint64_t>(bytes), now);
}

void SendDeadline::check(Clock::time_point now)
{
    if (m_timeout.count() <= 0)
        return;
    look(now);
    if (!passed(now))
        return;
    letGo();
    throw Poco::TimeoutException("the peer takes no more of the body");
}

void SendDeadline::letGo() const
{
    resetOnClose(m_descriptor);
}

std::chrono::milliseconds SendDeadline::left(Clock::time_point now) const
{
    if (m_timeout.count() <= 0)
        return std::chrono::milliseconds::max();
    if (m_due <= now)
        return std::chrono::milliseconds::zero();
    return std::chrono::duration_cast<std::chrono::milliseconds>(m_due - now);
}

void waitWritable(int descriptor, SendDeadline& deadline)
{
    waitUntil(descriptor, POLLOUT, deadline);
}

void waitReadable(int descriptor, SendDeadline& deadline)
{
    waitUntil(descriptor, POLLIN, deadline);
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
