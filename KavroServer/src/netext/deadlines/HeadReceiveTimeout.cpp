#include "netext/deadlines/HeadReceiveTimeout.h"

#include "netext/sockets/HeadBoundSocketImpl.h"

HeadReceiveTimeout::HeadReceiveTimeout(Poco::Net::StreamSocket& socket, HeadDeadline::Clock::time_point firstByte,
                                       std::chrono::milliseconds receiveTimeout)
    : m_socket(socket)
{
    if (receiveTimeout <= std::chrono::milliseconds::zero())
        return;
    m_deadline.emplace(firstByte, receiveTimeout);
    m_bound = dynamic_cast<HeadBoundSocketImpl*>(socket.impl());
    if (m_bound)
    {
        m_bound->boundReceives(m_deadline);
        return;
    }
    m_receiveTimeout = socket.getReceiveTimeout();
    m_socket.setReceiveTimeout(Poco::Timespan(m_deadline->left(HeadDeadline::Clock::now()).count() * 1000));
}

HeadReceiveTimeout::~HeadReceiveTimeout()
{
    if (!m_deadline)
        return;
    try
    {
        if (m_bound)
            m_bound->boundReceives(std::nullopt);
        else
            m_socket.setReceiveTimeout(m_receiveTimeout);
    }
    catch (...)
    {
        // A socket closed meanwhile has no time-out to restore.
    }
}

HeadDeadline::Clock::time_point HeadReceiveTimeout::receivedBegunAt(const Poco::Net::StreamSocket& socket)
{
    const auto* bound = dynamic_cast<const HeadBoundSocketImpl*>(socket.impl());
    const std::optional<HeadDeadline::Clock::time_point> begun = bound ? bound->receivedBegunAt() : std::nullopt;
    return begun.value_or(HeadDeadline::Clock::now());
}

bool HeadReceiveTimeout::late(const Poco::Exception* failure) const
{
    // A receive waits what is left rounded to the clock of its wait, and may
    // give up a little before the deadline.
    return m_deadline && (passed() || dynamic_cast<const Poco::TimeoutException*>(failure) != nullptr);
}
