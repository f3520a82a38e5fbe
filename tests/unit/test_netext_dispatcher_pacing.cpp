// A burst of connections to a TCP server with the pacing filter: every
// connection gets a thread of its own while the earlier ones are still being
// served, and the inner filter's refusals stay refusals.
#include "netext/httpserver/DispatcherPacingFilter.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/Net/TCPServerParams.h>
#include <Poco/ThreadPool.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace
{
// State shared by every held connection: running counts the run calls that have begun, and opened
// lets all of them wait on one promise.
struct Gate
{
    std::atomic<int> running{0};
    std::promise<void> open;
    // This member depends on open, which is declared above it and so is constructed first.
    std::shared_future<void> opened = open.get_future().share();
};

// Holds its connection until the gate opens, like a long download.
class HeldConnection : public Poco::Net::TCPServerConnection
{
public:
    HeldConnection(const Poco::Net::StreamSocket& socket, Gate& gate) : Poco::Net::TCPServerConnection(socket), m_gate(gate) {}
    void run() override
    {
        // The count rises before the wait, so the test sees how many connections are being served
        // at the same moment.
        ++m_gate.running;
        // The wait is bounded, so a test that never opens the gate cannot hold threads forever.
        m_gate.opened.wait_for(std::chrono::seconds(30));
    }

private:
    Gate& m_gate;
};

class HeldFactory : public Poco::Net::TCPServerConnectionFactory
{
public:
    explicit HeldFactory(Gate& gate) : m_gate(gate) {}
    Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override
    {
        return new HeldConnection(socket, m_gate);
    }

private:
    Gate& m_gate;
};

// An inner filter that refuses every connection.
class RefuseAll : public Poco::Net::TCPServerConnectionFilter
{
public:
    bool accept(const Poco::Net::StreamSocket&) override { return false; }
};

constexpr int BURST = 300;
} // namespace

TEST(DispatcherPacing, EveryConnectionOfABurstGetsAThread)
{
    Gate gate;
    // The pool may grow past BURST, so the pool's size does not limit how many connections are
    // served at once.
    Poco::ThreadPool pool(2, BURST + 20);
    Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0), 1024);
    Poco::Net::TCPServerParams::Ptr params(new Poco::Net::TCPServerParams);
    // The queue limit and the listen backlog, both 1024, exceed BURST, so the burst is not cut
    // short by either.
    params->setMaxQueued(1024);
    Poco::Net::TCPServer server(new HeldFactory(gate), pool, listener, params);
    server.setConnectionFilter(new DispatcherPacingFilter(server, nullptr));
    server.start();

    std::vector<std::unique_ptr<Poco::Net::StreamSocket>> clients;
    for (int i = 0; i < BURST; ++i)
    {
        clients.push_back(std::make_unique<Poco::Net::StreamSocket>());
        clients.back()->connect(listener.address());
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // No run returns before the gate opens, so all BURST connections must be running at the same
    // time to reach the count.
    while (gate.running < BURST && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(BURST, gate.running.load());
    EXPECT_EQ(0, server.queuedConnections());

    // The gate opens first, so each run returns; then the clients close, the server stops, and the
    // pool is joined before gate and pool go out of scope.
    gate.open.set_value();
    clients.clear();
    server.stop();
    pool.joinAll();
}

TEST(DispatcherPacing, TheInnerFiltersRefusalStands)
{
    Gate gate;
    Poco::ThreadPool pool(1, 4);
    Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
    Poco::Net::TCPServer server(new HeldFactory(gate), pool, listener);
    // The filter is called directly and is never installed, so only its answer is tested.
    DispatcherPacingFilter::Ptr filter(new DispatcherPacingFilter(server, new RefuseAll));
    Poco::Net::StreamSocket client;
    client.connect(listener.address());
    EXPECT_FALSE(filter->accept(client));
    gate.open.set_value();
}
