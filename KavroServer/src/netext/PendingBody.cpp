#include "netext/PendingBody.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketImpl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

#include <poll.h>
#include <sys/socket.h>

namespace
{
// How long sendAll() sleeps while the body holds back for the other senders.
constexpr int PAUSE_MS = 5;

// The framework's mapping of an error number to its socket exceptions, so
// that a failed send here reads the same as a failed sendBytes to callers.
struct SocketErrors : Poco::Net::SocketImpl
{
    using Poco::Net::SocketImpl::error;
};

[[noreturn]] void throwSocketError(int error)
{
    SocketErrors::error(error);
    // error() always throws; this keeps the promise of [[noreturn]] visible.
    throw Poco::Net::NetException("socket error", error);
}
} // namespace

BodyLayout::Span BodyLayout::at(int64_t position) const
{
    if (position < 0)
        return {nullptr, 0};
    if (position < headLength)
        return {head + position, headLength - position};
    position -= headLength;
    if (position < repeatedLength && pieceLength > 0)
    {
        const int64_t offset = position % pieceLength;
        return {piece + offset, std::min(pieceLength - offset, repeatedLength - position)};
    }
    position -= repeatedLength;
    if (position < tailLength)
        return {tail + position, tailLength - position};
    return {nullptr, 0};
}

PendingBody::PendingBody(Poco::Net::StreamSocket socket, const BodyLayout& layout,
                         std::unique_ptr<BulkSendScope> bulkSend, int64_t alreadySent)
    : m_socket(std::move(socket))
    , m_layout(layout)
    , m_bulkSend(std::move(bulkSend))
    , m_sent(std::clamp<int64_t>(alreadySent, 0, layout.total()))
{
}

PendingBody::~PendingBody()
{
    end(false);
}

PendingBody::Progress PendingBody::send(int64_t budget)
{
    if (m_ended)
        return m_sent >= length() ? Progress::Done : Progress::Cut;
    if (m_sent < length() && m_timeLimit > 0 && m_start.elapsed() >= m_timeLimit)
    {
        end(false);
        return Progress::Cut;
    }
    if (holdsBack())
        return Progress::Ahead;
    if (!m_nonBlocking)
    {
        m_socket.setBlocking(false);
        m_nonBlocking = true;
    }
    int64_t step = 0;
    try
    {
        while (m_sent < length() && step < budget)
        {
            BodyLayout::Span span = m_layout.at(m_sent);
            span.length = std::min({span.length, budget - step, int64_t{INT_MAX}});
            const int64_t n = sendSpan(span);
            if (n <= 0)
                break; // the socket takes nothing more now
            m_sent += n;
            step += n;
            m_release = std::max<int64_t>(m_release - n, 0);
            // A short send means the socket's buffer is full: asking again
            // now would only be told so, a system call per step for nothing.
            if (n < span.length)
                break;
        }
    }
    catch (...)
    {
        if (step > 0 && m_onSent)
            m_onSent(step);
        throw;
    }
    if (step > 0 && m_onSent)
        m_onSent(step);
    if (m_sent < length())
        return Progress::More;
    end(true);
    return Progress::Done;
}

bool PendingBody::holdsBack()
{
    if (m_release > 0)
        return false;
    if (!m_bulkSend || !m_bulkSend->shared() || m_bulkSend->lead() <= BulkSendScope::LEAD_LIMIT)
    {
        m_holding = false;
        return false;
    }
    if (!m_holding)
    {
        m_holding = true;
        m_holdingSince.update();
        return true;
    }
    if (m_holdingSince.elapsed() < BulkSendScope::MAX_WAIT_MS * 1000LL)
        return true;
    // Held its longest: a slice goes out (over as many steps as the socket
    // needs) before it may hold again, as a sender on its own thread does.
    m_holding = false;
    m_release = BulkSendScope::SLICE;
    return false;
}

PendingBody::Progress PendingBody::sendAll(Poco::Timespan timeout)
{
    for (;;)
    {
        Progress progress = send(BulkSendScope::SLICE);
        for (int held = 0; progress == Progress::Ahead && held < BulkSendScope::MAX_WAIT_MS; held += PAUSE_MS)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(PAUSE_MS));
            progress = send(BulkSendScope::SLICE);
        }
        if (progress == Progress::Ahead)
            continue; // held back its longest: holdsBack() lets it go now
        if (progress != Progress::More)
            return progress;
        // No time-out set: wait as a blocking send without one would.
        const Poco::Timespan::TimeDiff wait = timeout.totalMilliseconds();
        const int waitMs = wait <= 0 ? -1 : static_cast<int>(std::min<Poco::Timespan::TimeDiff>(wait, INT_MAX));
        pollfd writable{m_socket.impl()->sockfd(), POLLOUT, 0};
        int ready = 0;
        do
        {
            ready = ::poll(&writable, 1, waitMs);
        } while (ready < 0 && errno == EINTR);
        if (ready == 0)
            throw Poco::TimeoutException("the peer takes no more of the body");
        if (ready < 0)
            throwSocketError(errno);
    }
}

int64_t PendingBody::sendSpan(const BodyLayout::Span& span)
{
    if (m_bulkSend)
        m_bulkSend->share();
    for (;;)
    {
        const ssize_t n = ::send(m_socket.impl()->sockfd(), span.data, static_cast<size_t>(span.length), MSG_NOSIGNAL);
        if (n >= 0)
        {
            // Counted before the crowd formed too: what a body sent while
            // it had a large buffer is part of its lead.
            if (m_bulkSend)
                m_bulkSend->wrote(n);
            return n;
        }
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK)
            return 0;
        if (error != EINTR)
            throwSocketError(error);
    }
}

void PendingBody::end(bool complete)
{
    if (m_ended)
        return;
    m_ended = true;
    m_bulkSend.reset();
    if (m_nonBlocking)
    {
        try
        {
            m_socket.setBlocking(true);
        }
        catch (...)
        {
            // A socket closed meanwhile has no mode to restore.
        }
    }
    if (m_onEnd)
    {
        try
        {
            m_onEnd(m_sent, complete);
        }
        catch (...)
        {
        }
    }
}
