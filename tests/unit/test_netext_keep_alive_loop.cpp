// The keep-alive loop over real loopback connections: what it does with a
// waiting connection when bytes arrive, when the peer goes, when the idle
// time runs out and when it stops.
#include "netext/KeepAliveLoop.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using Next = KeepAliveLoop::Next;

// The server side of one connection; what it does with arrived bytes is up
// to the test.
class FakeConnection : public KeepAliveLoop::Connection
{
public:
    using Reaction = std::function<Next(FakeConnection&, const std::string&)>;

    FakeConnection(Poco::Net::StreamSocket socket, Reaction reaction)
        : m_socket(std::move(socket)), m_reaction(std::move(reaction))
    {
    }

    int descriptor() const override { return m_socket.impl()->sockfd(); }
    int group() const override { return 7; }

    Next onReadable() override
    {
        ++arrivals;
        loopThread = std::this_thread::get_id();
        char buffer[4096];
        const ssize_t peeked = ::recv(descriptor(), buffer, sizeof(buffer), MSG_PEEK | MSG_DONTWAIT);
        if (peeked <= 0)
            return Next::End; // the peer closed
        return m_reaction(*this, std::string(buffer, static_cast<std::size_t>(peeked)));
    }

    void resume() override
    {
        resumeThread = std::this_thread::get_id();
        ++resumes;
    }

    void onTimeout() override { ++timeouts; }

    // Takes what arrived and answers it.
    std::string consume()
    {
        char buffer[4096];
        const int received = m_socket.receiveBytes(buffer, sizeof(buffer));
        return std::string(buffer, static_cast<std::size_t>(std::max(received, 0)));
    }
    void answer(const std::string& text) { m_socket.sendBytes(text.data(), static_cast<int>(text.size())); }
    Poco::Net::StreamSocket& socket() { return m_socket; }

    std::atomic<int> arrivals{0};
    std::atomic<int> resumes{0};
    std::atomic<int> timeouts{0};
    std::thread::id loopThread;
    std::thread::id resumeThread;

private:
    Poco::Net::StreamSocket m_socket;
    Reaction m_reaction;
};

template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = 5000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// True when the server side closed: the client reads the end of the stream.
bool peerClosed(Poco::Net::StreamSocket& client)
{
    client.setReceiveTimeout(Poco::Timespan(10, 0));
    char byte = 0;
    try
    {
        return client.receiveBytes(&byte, 1) == 0;
    }
    catch (const Poco::Exception&)
    {
        return true; // reset
    }
}

class KeepAliveLoopTest : public ::testing::Test
{
protected:
    struct Pair
    {
        Poco::Net::StreamSocket client;
        std::shared_ptr<FakeConnection> server;
        std::weak_ptr<FakeConnection> watch;
    };

    Pair connect(FakeConnection::Reaction reaction)
    {
        Pair pair;
        pair.client.connect(m_listener.address());
        pair.server = std::make_shared<FakeConnection>(m_listener.acceptConnection(), std::move(reaction));
        pair.watch = pair.server;
        return pair;
    }

    // Hands the server side to the loop, which then holds the only reference.
    bool park(KeepAliveLoop& loop, Pair& pair)
    {
        const bool parked = loop.park(pair.server);
        if (parked)
            pair.server.reset();
        return parked;
    }

    WorkerThreads m_pool{"test", {4, 1, 0, std::chrono::seconds(10)}};
    Poco::Net::ServerSocket m_listener{Poco::Net::SocketAddress("127.0.0.1", 0)};
};

const FakeConnection::Reaction PONG = [](FakeConnection& c, const std::string&) {
    c.answer("pong:" + c.consume());
    return Next::Wait;
};

TEST_F(KeepAliveLoopTest, AnsweredRequestsWaitAgainOnTheLoopThread)
{
    KeepAliveLoop loop(m_pool, 2, 30s);
    Pair pair = connect(PONG);
    ASSERT_TRUE(park(loop, pair));
    EXPECT_EQ(loop.waiting(), 1u);
    EXPECT_EQ(loop.waiting(7), 1u);
    EXPECT_EQ(loop.waiting(8), 0u);

    pair.client.setReceiveTimeout(Poco::Timespan(5, 0));
    char buffer[64];
    for (const std::string request : {"a", "bb", "ccc"})
    {
        pair.client.sendBytes(request.data(), static_cast<int>(request.size()));
        const int received = pair.client.receiveBytes(buffer, sizeof(buffer));
        EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(received)), "pong:" + request);
    }
    const auto connection = pair.watch.lock();
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->arrivals.load(), 3);
    EXPECT_NE(connection->loopThread, std::this_thread::get_id());
    EXPECT_EQ(loop.waiting(), 1u);
}

TEST_F(KeepAliveLoopTest, ResumeGoesToAWorkerAndEndClosesThePeer)
{
    KeepAliveLoop loop(m_pool, 1, 30s);
    Pair resumed = connect([](FakeConnection&, const std::string&) { return Next::Resume; });
    Pair ended = connect([](FakeConnection&, const std::string&) { return Next::End; });
    ASSERT_TRUE(park(loop, resumed));
    ASSERT_TRUE(park(loop, ended));
    EXPECT_EQ(loop.waiting(7), 2u);

    resumed.client.sendBytes("x", 1);
    ended.client.sendBytes("y", 1);
    ASSERT_TRUE(eventually([&] { return loop.waiting() == 0; }));

    // The resumed connection lives on with its worker (here: until resume() returned).
    ASSERT_TRUE(eventually([&] { return resumed.watch.expired(); }));
    EXPECT_TRUE(ended.watch.expired());
    EXPECT_TRUE(peerClosed(ended.client));
    EXPECT_TRUE(peerClosed(resumed.client));
}

TEST_F(KeepAliveLoopTest, ConnectionThatThrowsEndsAndTheLoopGoesOn)
{
    KeepAliveLoop loop(m_pool, 1, 30s);
    Pair throwing = connect([](FakeConnection&, const std::string&) -> Next { throw std::runtime_error("broken"); });
    Pair answering = connect(PONG);
    ASSERT_TRUE(park(loop, throwing));
    ASSERT_TRUE(park(loop, answering));
    throwing.client.sendBytes("x", 1);
    EXPECT_TRUE(peerClosed(throwing.client));
    answering.client.sendBytes("y", 1);
    char buffer[16];
    answering.client.setReceiveTimeout(Poco::Timespan(5, 0));
    const int received = answering.client.receiveBytes(buffer, sizeof(buffer));
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max(received, 0))), "pong:y");
}

TEST_F(KeepAliveLoopTest, ResumedConnectionRunsOnAPoolThread)
{
    KeepAliveLoop loop(m_pool, 1, 30s);
    Pair pair = connect([](FakeConnection&, const std::string&) { return Next::Resume; });
    std::shared_ptr<FakeConnection> keep = pair.server; // to look at it afterwards
    ASSERT_TRUE(park(loop, pair));
    pair.client.sendBytes("x", 1);
    ASSERT_TRUE(eventually([&] { return keep->resumes.load() == 1; }));
    EXPECT_NE(keep->resumeThread, keep->loopThread);
    EXPECT_NE(keep->resumeThread, std::this_thread::get_id());
}

TEST_F(KeepAliveLoopTest, PeerThatClosesWhileWaitingEndsTheConnection)
{
    KeepAliveLoop loop(m_pool, 1, 30s);
    Pair pair = connect(PONG);
    std::weak_ptr<FakeConnection> watch = pair.watch;
    ASSERT_TRUE(park(loop, pair));
    pair.client.close();
    ASSERT_TRUE(eventually([&] { return watch.expired(); }));
    EXPECT_EQ(loop.waiting(), 0u);
}

TEST_F(KeepAliveLoopTest, IdleConnectionsEndAfterTheTimeOutAndAnswersRestartIt)
{
    KeepAliveLoop loop(m_pool, 1, 3000ms);
    Pair quiet = connect(PONG);
    Pair busy = connect(PONG);
    ASSERT_TRUE(park(loop, quiet));
    ASSERT_TRUE(park(loop, busy));

    std::this_thread::sleep_for(1500ms);
    busy.client.sendBytes("a", 1);
    char buffer[16];
    busy.client.setReceiveTimeout(Poco::Timespan(5, 0));
    ASSERT_GT(busy.client.receiveBytes(buffer, sizeof(buffer)), 0);

    EXPECT_TRUE(peerClosed(quiet.client));
    EXPECT_TRUE(quiet.watch.expired());
    // The answer at 1.5 seconds gave the busy one until 4.5 seconds.
    EXPECT_FALSE(busy.watch.expired());
    EXPECT_TRUE(peerClosed(busy.client));
    EXPECT_TRUE(busy.watch.expired());
}

TEST_F(KeepAliveLoopTest, StopEndsWaitingConnectionsAndRefusesNewOnes)
{
    KeepAliveLoop loop(m_pool, 3, 30s);
    std::vector<Pair> pairs;
    for (int i = 0; i < 10; ++i)
    {
        pairs.push_back(connect(PONG));
        ASSERT_TRUE(park(loop, pairs.back()));
    }
    EXPECT_EQ(loop.waiting(), 10u);
    loop.stop();
    for (Pair& pair : pairs)
    {
        EXPECT_TRUE(pair.watch.expired());
        EXPECT_TRUE(peerClosed(pair.client));
    }
    Pair late = connect(PONG);
    EXPECT_FALSE(loop.park(late.server));
    EXPECT_EQ(loop.waiting(), 0u);
    loop.stop(); // harmless again
}
TEST_F(KeepAliveLoopTest, FirstWaitWithATimeOfItsOwnIsToldWhenItRunsOutAndAnswersMoveToTheIdleTime)
{
    KeepAliveLoop loop(m_pool, 1, 30s);
    Pair silent = connect(PONG);
    Pair speaking = connect(PONG);
    Pair idle = connect(PONG);
    std::shared_ptr<FakeConnection> silentSide = silent.server;
    ASSERT_TRUE(loop.park(silent.server, 500ms));
    silent.server.reset();
    ASSERT_TRUE(loop.park(speaking.server, 1500ms));
    speaking.server.reset();
    ASSERT_TRUE(park(loop, idle));

    // Answered before its first time ran out: it now waits the idle time.
    speaking.client.sendBytes("a", 1);
    char buffer[16];
    speaking.client.setReceiveTimeout(Poco::Timespan(5, 0));
    ASSERT_GT(speaking.client.receiveBytes(buffer, sizeof(buffer)), 0);

    ASSERT_TRUE(eventually([&] { return silentSide->timeouts.load() == 1; }));
    EXPECT_EQ(silentSide->arrivals.load(), 0);
    EXPECT_TRUE(eventually([&] { return silentSide.use_count() == 1; })) << "the loop let it go";
    std::this_thread::sleep_for(2000ms);
    EXPECT_FALSE(speaking.watch.expired());
    EXPECT_FALSE(idle.watch.expired());
    EXPECT_EQ(loop.waiting(), 2u);
}
} // namespace
