#pragma once

#include <Poco/Exception.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerConnectionFactory.h>

#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "admission/ConnectionCapacity.h"
#include "netext/tls/KavroSecureStreamSocketImpl.h"

class ConnectionTracker;
class ConnectionWrapper;
class KavroServer;

// Turns an admitted socket into a connection object, on the worker thread
// that will serve it: counts the connection for its address, gives it its
// room in the server's capacity (refused without one), sets the
// 30-second socket time-outs, tells TLS from plain by the first byte,
// registers the connection with the tracker and builds the connection.
// A socket that cannot be served gets a FailingTCPServerConnection.
class KavroServerConnectionFactory : public Poco::Net::TCPServerConnectionFactory
{
public:
    // First byte of a TLS handshake record.
    static constexpr unsigned char kTlsHandshake = 0x16;
    static constexpr int kSocketTimeoutSeconds = 30;

    KavroServerConnectionFactory(KavroServer& server, uint16_t port);
    ~KavroServerConnectionFactory() override;

    Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override;
    Poco::Net::TCPServerConnection* createConnection(Poco::Net::StreamSocket& socket);

    // The two halves of createConnection() for a socket that waits for its
    // first bytes without a thread (FreshConnection): admit() counts the
    // connection for its address and returns the address text; once bytes
    // have arrived, createAdmitted() builds the connection on the worker
    // thread that serves it, which takes over its room in the server's
    // capacity; firstBytesAt: when they were first seen (its first request
    // must be whole within the receive time-out of them).
    std::string admit(const Poco::Net::StreamSocket& socket);
    Poco::Net::TCPServerConnection* createAdmitted(
        Poco::Net::StreamSocket& socket, const std::string& ip, ConnectionCapacity::Claim room,
        const std::optional<std::chrono::steady_clock::time_point>& firstBytesAt = std::nullopt);
    // For an admitted socket that is not served: the count of its address
    // falls again. With a cause (its first bytes did not come in time, its
    // handshake failed), that is logged as createConnection() logs it. The
    // socket is not closed here: it closes with its last handle, once the
    // keep-alive loop has stopped watching its descriptor (closed earlier,
    // the number could be taken by a new socket before the loop lets go of
    // it, and the loop would stop watching the new one).
    void endAdmitted(Poco::Net::StreamSocket& socket, const std::string& ip, const Poco::Exception* cause);

    // For an admitted socket whose first byte announced TLS, with the
    // handshake left to its caller: the TLS socket, registered with the
    // tracker (wrapper). Empty, with nothing registered, when the server has
    // no TLS context: createAdmitted() then turns the client away as usual.
    std::optional<KavroSecureStreamSocket> startTls(Poco::Net::StreamSocket& socket,
                                                    boost::shared_ptr<ConnectionWrapper>& wrapper);
    // createAdmitted() for such a socket: finishes the handshake within
    // left and builds the connection. On failure secure is let go before
    // the socket is closed.
    Poco::Net::TCPServerConnection* createAdmittedTls(Poco::Net::StreamSocket& socket,
                                                      std::optional<KavroSecureStreamSocket>& secure,
                                                      const std::string& ip, ConnectionCapacity::Claim room,
                                                      boost::shared_ptr<ConnectionWrapper> wrapper,
                                                      const Poco::Timespan& left);

private:
    void logFailure(const Poco::Exception& e) const;
    // Both take room over only when they make a connection of the socket.
    Poco::Net::TCPServerConnection* buildConnection(
        Poco::Net::StreamSocket& socket, const std::string& ip, ConnectionCapacity::Claim& room,
        const std::optional<std::chrono::steady_clock::time_point>& firstBytesAt);
    Poco::Net::TCPServerConnection* buildTlsConnection(Poco::Net::StreamSocket& socket, const std::string& ip,
                                                       ConnectionCapacity::Claim& room,
                                                       boost::shared_ptr<ConnectionWrapper>& wrapper);

    KavroServer& m_server;
    boost::shared_ptr<ConnectionTracker> m_tracker;
    uint16_t m_port;
};
