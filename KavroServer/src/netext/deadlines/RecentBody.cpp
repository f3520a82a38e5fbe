#include "netext/deadlines/RecentBody.h"

#include "netext/loop/SocketEnd.h"

void RecentBody::awaitNextCommand(Poco::Net::StreamSocket& socket)
{
    if (!m_deadline)
        return;
    const int descriptor = socket.impl()->sockfd();
    const Poco::Timespan slice(
        static_cast<Poco::Timespan::TimeDiff>(SendDeadline::checkInterval(m_deadline->timeout()).count()) * 1000);
    for (;;)
    {
        if (unacknowledgedBytes(descriptor) == 0)
        {
            m_deadline.reset();
            return;
        }
        if (socket.poll(slice, Poco::Net::Socket::SELECT_READ | Poco::Net::Socket::SELECT_ERROR))
            return;
        m_deadline->check();
    }
}
