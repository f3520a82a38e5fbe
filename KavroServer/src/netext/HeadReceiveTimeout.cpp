/*
 * Bounds a request head's receives by a deadline counted from its first byte, and puts the
 * socket's own receive time-out back when the scope ends.
 */
#include "netext/HeadReceiveTimeout.h"

#include "netext/HeadBoundSocketImpl.h"

HeadReceiveTimeout::HeadReceiveTimeout(Poco::Net::StreamSocket& socket, HeadDeadline::Clock::time_point firstByte)
    : m_socket(socket), m_receiveTimeout(socket.getReceiveTimeout())
{
    if (m_receiveTimeout <= 0)
        return;
    // The deadline is firstByte plus the full time-out, so any time spent before construction
    // already counts against it.
    m_deadline.emplace(firstByte, std::chrono::milliseconds(m_receiveTimeout.totalMilliseconds()));
    m_bound = dynamic_cast<HeadBoundSocketImpl*>(socket.impl());
    if (m_bound)
        m_bound->boundReceives(m_deadline);
    else
        m_socket.setReceiveTimeout(Poco::Timespan(m_deadline->left(HeadDeadline::Clock::now()).count() * 1000));
}

HeadReceiveTimeout::~HeadReceiveTimeout()
{
    // Nothing was changed when the socket had no receive time-out, so there is nothing to restore.
    if (!m_deadline)
        return;
    try
    {
        if (m_bound)
            m_bound->boundReceives(std::nullopt);
        m_socket.setReceiveTimeout(m_receiveTimeout);
    }
    catch (...)
    {
        // A socket closed meanwhile has no time-out to restore.
    }
}
