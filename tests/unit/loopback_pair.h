#pragma once

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <Poco/Exception.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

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

// A peer that reads steadily: up to chunk bytes after each pause, counted
// into taken, until it has taken limit bytes, for at most `reading`, or
// until the stream ends or fails.
inline void readSteadily(Poco::Net::StreamSocket& client, int chunk, std::chrono::milliseconds pause,
                         std::chrono::milliseconds reading, int64_t limit, std::atomic<int64_t>& taken)
{
    std::vector<char> buffer(static_cast<std::size_t>(chunk));
    const auto until = std::chrono::steady_clock::now() + reading;
    while (std::chrono::steady_clock::now() < until && taken.load() < limit)
    {
        std::this_thread::sleep_for(pause);
        try
        {
            const int n = client.receiveBytes(buffer.data(), chunk);
            if (n <= 0)
                return;
            taken += n;
        }
        catch (const Poco::Exception&)
        {
            return;
        }
    }
}
