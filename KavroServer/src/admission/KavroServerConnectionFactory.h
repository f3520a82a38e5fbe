#pragma once

#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerConnectionFactory.h>

#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <string>

class ConnectionTracker;
class ConnectionWrapper;
class KavroServer;

// Turns an admitted socket into a connection object, on the worker thread
// that will serve it: counts the connection for its address, sets the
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

private:
    Poco::Net::TCPServerConnection* buildConnection(Poco::Net::StreamSocket& socket, const std::string& ip);
    Poco::Net::TCPServerConnection* buildTlsConnection(Poco::Net::StreamSocket& socket, const std::string& ip,
                                                       boost::shared_ptr<ConnectionWrapper>& wrapper);

    KavroServer& m_server;
    boost::shared_ptr<ConnectionTracker> m_tracker;
    uint16_t m_port;
};
