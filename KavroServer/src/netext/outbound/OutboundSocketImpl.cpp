/*
 * Bounds each plain send and receive by the exchange's deadline: the socket time-out is set from
 * nextWait() before every call, and a failure is first checked against the deadline, so an ended
 * or cancelled exchange reports that cause instead.
 */
#include "netext/outbound/OutboundSocketImpl.h"

#include <Poco/Exception.h>

#include <utility>

OutboundSocketImpl::OutboundSocketImpl(Poco::Net::SocketAddress::Family family,
                                       std::shared_ptr<const ExchangeDeadline> deadline)
    : Poco::Net::StreamSocketImpl(family), m_deadline(std::move(deadline))
{
}

int OutboundSocketImpl::sendBytes(const void* buffer, int length, int flags)
{
    // nextWait() throws at once if the exchange has already ended, so nothing is sent after its
    // end.
    setSendTimeout(m_deadline->nextWait());
    try
    {
        return Poco::Net::StreamSocketImpl::sendBytes(buffer, length, flags);
    }
    catch (const Poco::Exception&)
    {
        m_deadline->throwIfEnded();
        throw;
    }
}

int OutboundSocketImpl::receiveBytes(void* buffer, int length, int flags)
{
    setReceiveTimeout(m_deadline->nextWait());
    int received = 0;
    try
    {
        received = Poco::Net::StreamSocketImpl::receiveBytes(buffer, length, flags);
    }
    catch (const Poco::Exception&)
    {
        m_deadline->throwIfEnded();
        throw;
    }
    // A cancel shuts the socket down: what looks like the peer's end is not.
    if (received <= 0)
        m_deadline->throwIfEnded();
    return received;
}
