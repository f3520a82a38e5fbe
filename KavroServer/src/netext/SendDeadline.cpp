#include "netext/SendDeadline.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketImpl.h>

#include <algorithm>
#include <cerrno>
#include <climits>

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
} // namespace

void throwSocketError(int error)
{
    SocketErrors::error(error);
    // error() always throws; this keeps the promise of [[noreturn]] visible.
    throw Poco::Net::NetException("socket error", error);
}

SendDeadline::SendDeadline(std::chrono::milliseconds timeout, Clock::time_point now)
    : m_timeout(timeout), m_start(now)
{
}

bool SendDeadline::took(int64_t bytes, Clock::time_point now)
{
    m_taken += std::max<int64_t>(bytes, 0);
    if (m_taken < PROGRESS)
        return false;
    m_taken = 0;
    m_start = now;
    return true;
}

std::chrono::milliseconds SendDeadline::left(Clock::time_point now) const
{
    if (m_timeout.count() <= 0)
        return std::chrono::milliseconds::max();
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_start);
    return std::max(m_timeout - spent, std::chrono::milliseconds::zero());
}

void waitWritable(int descriptor, const SendDeadline& deadline)
{
    for (;;)
    {
        const std::chrono::milliseconds left = deadline.left();
        if (left.count() <= 0)
            throw Poco::TimeoutException("the peer takes no more of the body");
        const int waitMs = left == std::chrono::milliseconds::max()
                               ? -1
                               : static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX));
        pollfd writable{descriptor, POLLOUT, 0};
        const int ready = ::poll(&writable, 1, waitMs);
        if (ready > 0)
            return;
        if (ready < 0 && errno != EINTR)
            throwSocketError(errno);
        // Time-out or signal: the deadline decides at the top.
    }
}

int64_t sendNow(int descriptor, const char* data, int64_t length)
{
    const size_t piece = static_cast<size_t>(std::min<int64_t>(length, INT_MAX));
    for (;;)
    {
        const ssize_t n = ::send(descriptor, data, piece, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0)
            return n;
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK)
            return 0;
        if (error != EINTR)
            throwSocketError(error);
    }
}

int64_t sendWithin(int descriptor, const char* data, int64_t length, SendDeadline& deadline, int64_t& sent)
{
    sent = 0;
    while (sent < length)
    {
        const int64_t n = sendNow(descriptor, data + sent, length - sent);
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
