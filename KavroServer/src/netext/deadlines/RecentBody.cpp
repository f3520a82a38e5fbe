/*
 * Holds a sent body's deadline while the next command is awaited: polls in interval() slices, with
 * look() between them, until the socket's send queue empties.
 */
#include "netext/deadlines/RecentBody.h"

#include "netext/shared/SocketEnd.h"

#include <algorithm>

void RecentBody::awaitNextCommand(Poco::Net::StreamSocket& socket)
{
    if (!commandWatch(socket))
        return;
    // Milliseconds to Poco's microseconds: 100 ms becomes a slice of 100,000.
    const Poco::Timespan slice(static_cast<Poco::Timespan::TimeDiff>(interval().count()) * 1000);
    while (look())
    {
        if (socket.poll(slice, Poco::Net::Socket::SELECT_READ | Poco::Net::Socket::SELECT_ERROR))
            return;
    }
}

ReceiveWatch* RecentBody::commandWatch(const Poco::Net::StreamSocket& socket)
{
    if (!m_deadline)
        return nullptr;
    // Sets the descriptor that look() asks for unacknowledged bytes, so it must come before the
    // loop.
    m_descriptor = socket.impl()->sockfd();
    return this;
}

std::chrono::milliseconds RecentBody::interval() const
{
    // A timeout of 1600 ms gives checks every 100 ms; with 40 ms left, 40 ms.
    const std::chrono::milliseconds check =
        SendDeadline::checkInterval(m_deadline ? m_deadline->timeout() : std::chrono::milliseconds::zero());
    // Looked at when it is due, too: a peer that reads nothing is let go
    // then, not up to an interval later.
    return m_deadline ? std::clamp(m_deadline->left(), std::chrono::milliseconds(1), check) : check;
}

bool RecentBody::look()
{
    if (!m_deadline)
        return false;
    if (unacknowledgedBytes(m_descriptor) == 0)
    {
        m_deadline.reset();
        return false;
    }
    m_deadline->check();
    return true;
}
