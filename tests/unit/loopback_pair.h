#pragma once

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <cstdint>
#include <string>

// A connected loopback TCP pair: `server` sends, `client` receives. Small
// buffers make a peer that reads nothing fill them soon.
struct LoopbackPair
{
    explicit LoopbackPair(int clientReceiveBuffer = 0, int serverSendBuffer = 0, int receiveTimeoutSeconds = 20)
    {
        Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
        if (clientReceiveBuffer > 0)
        {
            client = Poco::Net::StreamSocket(Poco::Net::SocketAddress::IPv4);
            client.setReceiveBufferSize(clientReceiveBuffer);
        }
        client.connect(listener.address());
        client.setReceiveTimeout(Poco::Timespan(receiveTimeoutSeconds, 0));
        server = listener.acceptConnection();
        if (serverSendBuffer > 0)
            server.setSendBufferSize(serverSendBuffer);
    }
    Poco::Net::StreamSocket server;
    Poco::Net::StreamSocket client;
};

// Bytes of a fixed pseudo-random pattern, so that a byte out of place shows.
inline std::string patternedBytes(std::size_t size, uint32_t seed = 12345)
{
    std::string bytes(size, '\0');
    uint32_t x = seed;
    for (char& c : bytes)
    {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}
