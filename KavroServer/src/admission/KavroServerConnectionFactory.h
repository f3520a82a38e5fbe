#pragma once
// PLACEHOLDER until the admission work lands: closes every connection.
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerConnectionFactory.h>

#include <cstdint>

class KavroServer;

class KavroServerConnectionFactory : public Poco::Net::TCPServerConnectionFactory
{
public:
    KavroServerConnectionFactory(KavroServer&, uint16_t) {}
    Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override
    {
        struct Closer : Poco::Net::TCPServerConnection
        {
            using Poco::Net::TCPServerConnection::TCPServerConnection;
            void run() override { socket().close(); }
        };
        return new Closer(socket);
    }
};
