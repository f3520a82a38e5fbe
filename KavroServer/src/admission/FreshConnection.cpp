#include "admission/FreshConnection.h"

#include "admission/ConnectionWrapper.h"
#include "admission/KavroServerConnectionFactory.h"
#include "netext/ToErrorHandler.h"

#include <Poco/Exception.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/TCPServerConnection.h>

#include <cerrno>
#include <memory>

#include <sys/socket.h>

namespace
{
const char* const HANDSHAKE_LATE = "TLS handshake not finished in time";
}

FreshConnection::FreshConnection(Poco::SharedPtr<KavroServerConnectionFactory> factory,
                                 const Poco::Net::StreamSocket& socket, int group)
    : m_factory(std::move(factory))
    , m_socket(socket)
    , m_ip(m_factory->admit(m_socket))
    , m_descriptor(m_socket.impl()->sockfd())
    , m_group(group)
{
}

FreshConnection::~FreshConnection()
{
    if (m_handedOn)
        return;
    // Out of the tracker before TLS ends, as in fail(): ending TLS closes the
    // descriptor, whose number the tracker must then never shut down.
    if (m_wrapper)
        m_wrapper->unregister();
    m_secure.reset(); // TLS ends before the socket does
    toErrorHandler([this] { m_factory->endAdmitted(m_socket, m_ip, nullptr); });
}

KeepAliveLoop::Next FreshConnection::onReadable()
{
    try
    {
        return m_secure ? handshake() : sniff();
    }
    catch (const Poco::Exception& e)
    {
        fail(e);
        return KeepAliveLoop::Next::End;
    }
}

KeepAliveLoop::Next FreshConnection::sniff()
{
    unsigned char first = 0;
    const ssize_t peeked = ::recv(m_descriptor, &first, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return KeepAliveLoop::Next::Keep;
    // A plain protocol, the end of the stream or an error: the factory tells them apart.
    if (peeked != 1 || first != KavroServerConnectionFactory::kTlsHandshake)
        return KeepAliveLoop::Next::Resume;
    // TLS state costs tens of microseconds to make: after the others.
    if (KeepAliveLoop::turnSpent())
        return KeepAliveLoop::Next::Keep;
    {
        const KeepAliveLoop::CostlyWork costly;
        m_secure = m_factory->startTls(m_socket, m_wrapper);
    }
    if (!m_secure)
        return KeepAliveLoop::Next::Resume; // turned away on the worker
    // The handshake has the whole time-out from here, as on a thread.
    m_handshakeStarted.update();
    const KeepAliveLoop::Next next = handshake();
    return next == KeepAliveLoop::Next::Keep ? KeepAliveLoop::Next::Renew : next;
}

KeepAliveLoop::Next FreshConnection::handshake()
{
    // A step may cost a signature (about a millisecond): after the others.
    if (KeepAliveLoop::turnSpent())
        return KeepAliveLoop::Next::Keep;
    // Resumed once done, or when the handshake must wait for room to send.
    int step = 0;
    {
        const KeepAliveLoop::CostlyWork costly;
        step = m_secure->tls().handshakeStep();
    }
    if (step == 0)
        throw Poco::Net::SSLConnectionUnexpectedlyClosedException();
    return step == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_READ ? KeepAliveLoop::Next::Keep
                                                                     : KeepAliveLoop::Next::Resume;
}

void FreshConnection::resume()
{
    m_handedOn = true;
    // As the listener's dispatcher runs a connection: what run() throws goes
    // to the error handler, and the connection ends when it returns.
    std::unique_ptr<Poco::Net::TCPServerConnection> connection;
    if (m_secure)
    {
        const Poco::Timespan limit(KavroServerConnectionFactory::kSocketTimeoutSeconds, 0);
        const Poco::Timespan left = limit - Poco::Timespan(m_handshakeStarted.elapsed());
        connection.reset(m_factory->createAdmittedTls(m_socket, m_secure, m_ip, m_wrapper,
                                                      left > Poco::Timespan(0) ? left : Poco::Timespan(0)));
    }
    else
    {
        connection.reset(m_factory->createAdmitted(m_socket, m_ip));
    }
    toErrorHandler([&] { connection->run(); });
}

void FreshConnection::onTimeout()
{
    if (m_secure)
        fail(Poco::TimeoutException(HANDSHAKE_LATE));
    else
        fail(Poco::TimeoutException());
}

void FreshConnection::fail(const Poco::Exception& cause)
{
    m_handedOn = true;
    if (m_wrapper)
        m_wrapper->unregister();
    // TLS and the socket end with this object (TLS first, by the order of
    // the members), once the loop has stopped watching the descriptor:
    // ending TLS closes the descriptor.
    m_factory->endAdmitted(m_socket, m_ip, &cause);
}
