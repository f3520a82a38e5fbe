/*
 * Makes connection objects by two routes. In the direct route, createConnection admits the socket,
 * claims capacity and builds. In the split route used by FreshConnection, admit() counts the
 * socket first; later createAdmitted() or startTls() followed by createAdmittedTls() builds it, or
 * endAdmitted() gives it up. Building peeks one byte to choose TLS or plain, registers the socket
 * with the tracker and wraps the connection in a SharedConnectionHandle. Any failure after
 * registration unregisters the socket. A socket that cannot be served becomes a
 * FailingTCPServerConnection, which takes over the room when one was claimed.
 */
#include "admission/KavroServerConnectionFactory.h"

#include "admission/ConnectionTracker.h"
#include "admission/FailingTCPServerConnection.h"
#include "admission/SharedConnectionHandle.h"
#include "admission/IpStatsManager.h"
#include "app/KavroServer.h"
#include "connection/KavroServerConnection.h"
#include "netext/tls/KavroSecureStreamSocketImpl.h"
#include "netext/sockets/SocketPeek.h"
#include "tls/TLSInitializer.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Timespan.h>

#include <memory>
#include <utility>

KavroServerConnectionFactory::KavroServerConnectionFactory(KavroServer& server, uint16_t port)
    : m_server(server), m_tracker(server.getConnectionTracker()), m_port(port)
{
}

KavroServerConnectionFactory::~KavroServerConnectionFactory() = default;

Poco::Net::TCPServerConnection* KavroServerConnectionFactory::createConnection(const Poco::Net::StreamSocket& socket)
{
    // A handle sharing the accepted socket's implementation.
    Poco::Net::StreamSocket accepted(socket);
    // A non-const handle is needed because building sets time-outs and may wrap the socket in TLS.
    return createConnection(accepted);
}

Poco::Net::TCPServerConnection* KavroServerConnectionFactory::createConnection(Poco::Net::StreamSocket& socket)
{
    // Failures up to here go to the listener framework, which drops the socket.
    const std::string ip = admit(socket);
    // A socket the keep-alive loop did not take has not been given room yet.
    ConnectionCapacity::Claim room = m_server.connectionCapacity().claim();
    // An empty claim means the server's capacity is full.
    if (!room)
    {
        logger().debug(Poco::format("Refused connection on port %hu: the server holds its capacity", m_port));
        return new FailingTCPServerConnection(m_server, ip, socket);
    }
    // buildConnection moves the room only into a connection it makes; otherwise the failing
    // connection gets it.
    return createAdmitted(socket, ip, std::move(room));
}

std::string KavroServerConnectionFactory::admit(const Poco::Net::StreamSocket& socket)
{
    // This text is the key the filter's shouldAllowConnection() used for the same peer.
    std::string ip = socket.peerAddress().host().toString();
    m_server.getIpStatsManager().addActiveConnection(ip);
    return ip;
}

void KavroServerConnectionFactory::endAdmitted(Poco::Net::StreamSocket& socket, const std::string& ip,
                                               const Poco::Exception* cause)
{
    // The failing connection is made and destroyed within this call; that is how the address's
    // count falls again.
    const FailingTCPServerConnection failing(m_server, ip, socket);
    if (cause)
        logFailure(*cause);
}

std::optional<KavroSecureStreamSocket> KavroServerConnectionFactory::startTls(
    Poco::Net::StreamSocket& socket, boost::shared_ptr<ConnectionWrapper>& wrapper)
{
    // Returns before anything is registered, so there is nothing to undo.
    if (!TLSInitializer::instance().serverInitialized())
        return std::nullopt;
    socket.setReceiveTimeout(Poco::Timespan(kSocketTimeoutSeconds, 0));
    socket.setSendTimeout(Poco::Timespan(kSocketTimeoutSeconds, 0));
    wrapper = m_tracker->registerConnection(socket);
    try
    {
        return KavroSecureStreamSocket::start(socket, TLSInitializer::instance().defaultServerContext());
    }
    catch (...)
    {
        // Undoes the registration before the caller sees the exception.
        wrapper->unregister();
        throw;
    }
}

Poco::Net::TCPServerConnection* KavroServerConnectionFactory::createAdmittedTls(
    Poco::Net::StreamSocket& socket, std::optional<KavroSecureStreamSocket>& secure, const std::string& ip,
    ConnectionCapacity::Claim room, boost::shared_ptr<ConnectionWrapper> wrapper, const Poco::Timespan& left)
{
    try
    {
        // Bounded by the time left, not a fresh time-out.
        secure->tls().handshakeWithin(left);
        return new SharedConnectionHandle<KavroServerConnection>(
            *secure, KavroServerConnection::make(m_server, *secure, ip, m_port, wrapper, std::move(room)));
    }
    catch (const Poco::Exception& e)
    {
        logFailure(e);
    }
    catch (...)
    {
        logger().warning(Poco::format("Exception caught on connection on port %hu", m_port));
    }
    // Reached only after a caught failure; the tracker must not keep an entry for a connection
    // that is not served.
    wrapper->unregister();
    secure.reset(); // ends TLS on the socket before it is closed
    return new FailingTCPServerConnection(m_server, ip, socket, std::move(room));
}

void KavroServerConnectionFactory::logFailure(const Poco::Exception& e) const
{
    logger().warning(Poco::format("Exception caught: %s on connection on port %hu", e.displayText(), m_port));
}

Poco::Net::TCPServerConnection* KavroServerConnectionFactory::createAdmitted(
    Poco::Net::StreamSocket& socket, const std::string& ip, ConnectionCapacity::Claim room,
    const std::optional<std::chrono::steady_clock::time_point>& firstBytesAt)
{
    try
    {
        // The room is passed by reference, so after a throw it is still here for the failing
        // connection.
        return buildConnection(socket, ip, room, firstBytesAt);
    }
    catch (const Poco::Exception& e)
    {
        logFailure(e);
    }
    catch (...)
    {
        logger().warning(Poco::format("Exception caught on connection on port %hu", m_port));
    }
    return new FailingTCPServerConnection(m_server, ip, socket, std::move(room));
}

Poco::Net::TCPServerConnection* KavroServerConnectionFactory::buildConnection(
    Poco::Net::StreamSocket& socket, const std::string& ip, ConnectionCapacity::Claim& room,
    const std::optional<std::chrono::steady_clock::time_point>& firstBytesAt)
{
    // Both directions get 30 s, which also bounds the peek and a TLS handshake.
    socket.setReceiveTimeout(Poco::Timespan(kSocketTimeoutSeconds, 0));
    socket.setSendTimeout(Poco::Timespan(kSocketTimeoutSeconds, 0));

    unsigned char first = 0;
    // The byte stays unread. If the peek does not yield exactly one byte, the socket is treated as
    // plain.
    const int peeked = SocketPeek::peekBytes(socket, &first, 1, 0);

    boost::shared_ptr<ConnectionWrapper> wrapper;
    try
    {
        // 0x16 is the content type of a TLS handshake record.
        if (peeked == 1 && first == kTlsHandshake)
        {
            if (!TLSInitializer::instance().serverInitialized())
            {
                logger().warning("Can't accept TLS connection; TLS context is not initialized");
                // The client is turned away; the failing connection takes over the room.
                return new FailingTCPServerConnection(m_server, ip, socket, std::move(room));
            }
            // The wrapper is shared by reference, so the catch below can unregister it if accept
            // throws.
            return buildTlsConnection(socket, ip, room, wrapper);
        }

        // No byte (the peer closed) or a first byte of a plain protocol.
        wrapper = m_tracker->registerConnection(socket);
        auto connection = KavroServerConnection::make(m_server, socket, ip, m_port, wrapper, std::move(room));
        // Only the split route knows when the first bytes came in.
        if (firstBytesAt)
            connection->firstBytesArrivedAt(*firstBytesAt);
        return new SharedConnectionHandle<KavroServerConnection>(socket, std::move(connection));
    }
    catch (...)
    {
        // Never leave the tracker an entry of a connection that is not served.
        if (wrapper)
            wrapper->unregister();
        // createAdmitted() logs the rethrown exception and returns a failing connection.
        throw;
    }
}

Poco::Net::TCPServerConnection* KavroServerConnectionFactory::buildTlsConnection(
    Poco::Net::StreamSocket& socket, const std::string& ip, ConnectionCapacity::Claim& room,
    boost::shared_ptr<ConnectionWrapper>& wrapper)
{
    // Registered before the handshake, so a throw during accept is unregistered by
    // buildConnection's catch.
    wrapper = m_tracker->registerConnection(socket);
    // The peeked byte is still unread: the handshake starts with it. The
    // handshake ends within the receive time-out or the connection does.
    KavroSecureStreamSocket secure =
        KavroSecureStreamSocket::accept(socket, TLSInitializer::instance().defaultServerContext());
    return new SharedConnectionHandle<KavroServerConnection>(
        secure, KavroServerConnection::make(m_server, secure, ip, m_port, wrapper, std::move(room)));
}
