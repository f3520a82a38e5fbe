#include "netext/outbound/OutboundSecureSocketImpl.h"

#include "netext/tls/TlsErrorQueueGuard.h"

#include <Poco/Exception.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/Socket.h>

#include <utility>

OutboundSecureSocketImpl::OutboundSecureSocketImpl(Poco::Net::StreamSocketImpl* connected,
                                                   Poco::Net::Context::Ptr context, const std::string& host,
                                                   std::shared_ptr<const ExchangeDeadline> deadline)
    : Poco::Net::SecureStreamSocketImpl(connected, context), m_connected(connected), m_deadline(std::move(deadline))
{
    setPeerHostName(host);
    // On the non-blocking socket this only prepares the handshake.
    connectSSL();
}

void OutboundSecureSocketImpl::handshake()
{
    if (stepWithinDeadline([this] { return completeHandshake(); }) != 1)
        throw Poco::Net::SSLConnectionUnexpectedlyClosedException();
    verifyPeerCertificate();
}

int OutboundSecureSocketImpl::sendBytes(const void* buffer, int length, int flags)
{
    return stepWithinDeadline(
        [&] { return Poco::Net::SecureStreamSocketImpl::sendBytes(buffer, length, flags); });
}

int OutboundSecureSocketImpl::receiveBytes(void* buffer, int length, int flags)
{
    return stepWithinDeadline(
        [&] { return Poco::Net::SecureStreamSocketImpl::receiveBytes(buffer, length, flags); });
}

int OutboundSecureSocketImpl::stepWithinDeadline(const std::function<int()>& step)
{
    for (;;)
    {
        int rc = 0;
        try
        {
            // The step's outcome is read from the thread's error queue: it
            // must not find what an earlier failure left there, nor leave
            // its own failure to the next exchange on this thread.
            const TlsErrorQueueGuard clean;
            rc = step();
        }
        catch (const Poco::Exception&)
        {
            m_deadline->throwIfEnded();
            throw;
        }
        if (rc != Poco::Net::SecureStreamSocket::ERR_SSL_WANT_READ &&
            rc != Poco::Net::SecureStreamSocket::ERR_SSL_WANT_WRITE)
        {
            // A cancel shuts the socket down: what looks like the peer's end is not.
            if (rc <= 0)
                m_deadline->throwIfEnded();
            return rc;
        }
        const int mode = rc == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_WRITE ? Poco::Net::Socket::SELECT_WRITE
                                                                                 : Poco::Net::Socket::SELECT_READ;
        if (!m_connected->poll(m_deadline->nextWait(), mode))
        {
            m_deadline->throwIfEnded();
            throw Poco::TimeoutException("the outbound request's peer sent nothing in time");
        }
    }
}

void OutboundSecureSocketImpl::shutdown()
{
    const TlsErrorQueueGuard clean;
    Poco::Net::SecureStreamSocketImpl::shutdown();
}

void OutboundSecureSocketImpl::close()
{
    const TlsErrorQueueGuard clean;
    Poco::Net::SecureStreamSocketImpl::close();
}
