// The keep-alive loop over real loopback connections: what it does with a
// waiting connection when bytes arrive, when the peer goes, when the idle
// time runs out and when it stops; and with a sending one when its socket
// takes bytes, when its send time runs out and when it stops.
#include "netext/loop/KeepAliveLoop.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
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
    // What a sending connection does when its socket takes bytes.
    using Writing = std::function<Next(FakeConnection&)>;
    using Clock = std::chrono::steady_clock;

    FakeConnection(Poco::Net::StreamSocket socket, Reaction reaction)
        : m_socket(std::move(socket)), m_reaction(std::move(reaction))
    {
    }

    int descriptor() const override { return m_socket.impl()->sockfd(); }
    int group() const override { return 7; }
    std::chrono::milliseconds receiveTimeout() override { return receive; }

    // Its receive time-out; set before the connection is parked.
    std::chrono::milliseconds receive{0};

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

    // Set before the connection is parked; unset, it ends as the loop's default does.
    Writing writing;

    Next onWritable() override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_turns.push_back(Clock::now());
        }
        ++writables; // the turn's number while writing() runs
        return writing ? writing(*this) : Next::End;
    }

    void onTimeout() override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_timeoutAt = Clock::now();
        }
        ++timeouts;
    }

    // A sender is still within its send time for the first `withinChecks`
    // times it is asked (none: it ends at its first check, as by default).
    std::atomic<int> withinChecks{0};
    std::atomic<int> sendChecks{0};
    bool onCheck() override { return ++sendChecks <= withinChecks.load(); }

    // While waiting: whether something it was sent is still on its way.
    std::atomic<bool> inProgress{false};
    bool idleWithoutProgress() const override { return !inProgress.load(); }
    // Times it was ended for room; shared, so that it can be read after the
    // connection is gone.
    const std::shared_ptr<std::atomic<int>> endedAtOnce = std::make_shared<std::atomic<int>>(0);
    void endAtOnce() override { ++*endedAtOnce; }

    // When onWritable() was called, in order.
    std::vector<Clock::time_point> turns() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_turns;
    }
    Clock::time_point timeoutAt() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_timeoutAt;
    }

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
    std::atomic<int> writables{0};
    std::thread::id loopThread;
    std::thread::id resumeThread;

private:
    Poco::Net::StreamSocket m_socket;
    Reaction m_reaction;
    mutable std::mutex m_mutex;
    std::vector<Clock::time_point> m_turns;
    Clock::time_point m_timeoutAt;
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

// Sends what the socket takes now, without waiting; the bytes sent.
std::size_t sendWhatFits(Poco::Net::StreamSocket& socket)
{
    const std::string chunk(65536, 'f');
    std::size_t total = 0;
    for (int i = 0; i < 1024; ++i)
    {
        const ssize_t n = ::send(socket.impl()->sockfd(), chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0)
            break;
        total += static_cast<std::size_t>(n);
    }
    return total;
}

// Sends to the peer, which reads nothing, until the socket takes no more
// and stays so for a while: with small buffers the kernel makes room once
// more soon after the first fill. The bytes sent.
std::size_t fill(Poco::Net::StreamSocket& socket)
{
    std::size_t total = 0;
    for (int round = 0; round < 20; ++round)
    {
        total += sendWhatFits(socket);
        pollfd writable{socket.impl()->sockfd(), POLLOUT, 0};
        if (::poll(&writable, 1, 250) == 0)
            break;
    }
    return total;
}

std::string receiveExactly(Poco::Net::StreamSocket& client, std::size_t n)
{
    client.setReceiveTimeout(Poco::Timespan(10, 0));
    std::string data;
    std::vector<char> buffer(65536);
    while (data.size() < n)
    {
        const int got = client.receiveBytes(buffer.data(), static_cast<int>(std::min(buffer.size(), n - data.size())));
        if (got <= 0)
            break;
        data.append(buffer.data(), static_cast<std::size_t>(got));
    }
    return data;
}

// Takes what has arrived without waiting; the bytes taken.
std::size_t drainArrived(Poco::Net::StreamSocket& client)
{
    std::vector<char> buffer(65536);
    std::size_t total = 0;
    for (int i = 0; i < 4096; ++i)
    {
        const ssize_t n = ::recv(client.impl()->sockfd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n <= 0)
            break;
        total += static_cast<std::size_t>(n);
    }
    return total;
}

// peerClosed() for a client with unread bytes before the end of the stream.
bool peerClosedAfterItsBytes(Poco::Net::StreamSocket& client)
{
    client.setReceiveTimeout(Poco::Timespan(10, 0));
    std::vector<char> buffer(65536);
    try
    {
        for (int i = 0; i < 4096; ++i)
        {
            if (client.receiveBytes(buffer.data(), static_cast<int>(buffer.size())) <= 0)
                return true;
        }
        return false;
    }
    catch (const Poco::TimeoutException&)
    {
        return false;
    }
    catch (const Poco::Exception&)
    {
        return true; // reset
    }
}

constexpr int SMALL_BUFFER = 16384;

class KeepAliveLoopTest : public ::testing::Test
{
protected:
    struct Pair
    {
        Poco::Net::StreamSocket client;
        std::shared_ptr<FakeConnection> server;
        std::weak_ptr<FakeConnection> watch;
    };

    // buffers: the client's receive and the server's send buffer (0: the
    // kernel's), small so that a peer that reads nothing fills them soon.
    Pair connect(FakeConnection::Reaction reaction, int buffers = 0)
    {
        Pair pair;
        if (buffers > 0)
        {
            pair.client = Poco::Net::StreamSocket(Poco::Net::SocketAddress::IPv4);
            pair.client.setReceiveBufferSize(buffers);
        }
        pair.client.connect(m_listener.address());
        pair.server = std::make_shared<FakeConnection>(m_listener.acceptConnection(), std::move(reaction));
        if (buffers > 0)
            pair.server->socket().setSendBufferSize(buffers);
        pair.watch = pair.server;
        return pair;
    }

    // Hands the server side to the loop as a sending connection.
    bool parkSending(KeepAliveLoop& loop, Pair& pair, std::chrono::milliseconds sendTimeout)
    {
        const bool parked = loop.parkSending(pair.server, sendTimeout);
        if (parked)
            pair.server.reset();
        return parked;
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

TEST_F(KeepAliveLoopTest, AwaitingConnectionIsWokenForNewBytesOnlyAndAnyOtherAnswerWatchesItAsBefore)
{
    // A connection that waits for five bytes and leaves fewer unread, as a
    // fresh TLS connection does while the kernel ignores its low-water mark
    // (TCP memory short): the loop is not woken for them on every turn.
    KeepAliveLoop loop(m_pool, 1, 30s);
    std::atomic<bool> awaiting{true};
    Pair pair = connect([&](FakeConnection& c, const std::string& arrived) {
        if (arrived.size() < 5)
            return awaiting ? Next::Await : Next::Keep;
        c.answer("whole:" + c.consume());
        return Next::Wait;
    });
    ASSERT_TRUE(park(loop, pair));
    const auto connection = pair.watch.lock();
    ASSERT_TRUE(connection);
    // Counted from the first wake for the bytes, however late a loaded
    // machine makes it, over 200 ms more: a loop woken on every turn would
    // count hundreds of wakes by then, loaded or not.
    const auto arrivalsAfter = [&](const std::string& bytes) {
        const int base = connection->arrivals.load();
        pair.client.sendBytes(bytes.data(), static_cast<int>(bytes.size()));
        eventually([&] { return connection->arrivals.load() > base; }, 10000ms);
        std::this_thread::sleep_for(200ms);
        return connection->arrivals.load();
    };
    // Woken for the byte, and at most once more as it starts to await.
    EXPECT_LE(arrivalsAfter("a"), 2);
    const int before = connection->arrivals.load();
    EXPECT_GE(before, 1);
    const int woken = arrivalsAfter("b") - before;
    EXPECT_GE(woken, 1);
    EXPECT_LE(woken, 2);

    // Keep watches it level-triggered again: the bytes there are offered on
    // every turn. Waited for rather than counted in a set time, so that a
    // loop thread that load holds back still gets there; one woken only
    // when bytes arrive never does.
    awaiting = false;
    const int settled = connection->arrivals.load();
    pair.client.sendBytes("c", 1);
    EXPECT_TRUE(eventually([&] { return connection->arrivals.load() - settled > 10; }))
        << connection->arrivals.load() - settled << " wakes for bytes left unread";

    // The whole arrives and is answered.
    pair.client.setReceiveTimeout(Poco::Timespan(5, 0));
    awaiting = true;
    pair.client.sendBytes("de", 2);
    char buffer[64];
    const int received = pair.client.receiveBytes(buffer, sizeof(buffer));
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(received)), "whole:abcde");
    EXPECT_EQ(loop.waiting(), 1u);
}

TEST_F(KeepAliveLoopTest, CostlyWorkLeftForLaterTurnsDoesNotHoldUpQuickAnswers)
{
    // Forty connections whose bytes each cost 5 ms of work, unless the turn
    // is spent, and one behind them that is answered at once. Done in
    // arrival order, the quick one would wait for all forty (200 ms).
    KeepAliveLoop loop(m_pool, 1, 30s);
    EXPECT_FALSE(KeepAliveLoop::turnSpent()) << "not a loop thread";
    std::atomic<int> costlyDone{0};
    std::atomic<int> costlyDoneBeforeQuick{-1};
    std::atomic<bool> spentSeen{false};
    const FakeConnection::Reaction costly = [&](FakeConnection& c, const std::string&) {
        if (KeepAliveLoop::turnSpent())
        {
            spentSeen = true;
            return Next::Keep; // the bytes stay unread for a later turn
        }
        {
            const KeepAliveLoop::CostlyWork timed;
            std::this_thread::sleep_for(5ms);
        }
        c.consume();
        ++costlyDone;
        return Next::Wait;
    };
    const FakeConnection::Reaction quick = [&](FakeConnection& c, const std::string&) {
        costlyDoneBeforeQuick = costlyDone.load();
        c.answer("pong:" + c.consume());
        return Next::Wait;
    };
    std::vector<Pair> pairs;
    for (int i = 0; i < 40; ++i)
    {
        pairs.push_back(connect(costly));
        ASSERT_TRUE(park(loop, pairs.back()));
    }
    Pair answered = connect(quick);
    ASSERT_TRUE(park(loop, answered));
    // All bytes arrive before the loop's next wait: the costly ones first.
    for (Pair& pair : pairs)
        pair.client.sendBytes("x", 1);
    answered.client.sendBytes("q", 1);

    answered.client.setReceiveTimeout(Poco::Timespan(5, 0));
    char buffer[16];
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(answered.client.receiveBytes(buffer, sizeof buffer))),
              "pong:q");
    EXPECT_GE(costlyDoneBeforeQuick.load(), 0);
    EXPECT_LE(costlyDoneBeforeQuick.load(), 10) << "the quick answer waited for the costly work";
    // The costly work is all done in later turns.
    EXPECT_TRUE(eventually([&] { return costlyDone.load() == 40; }));
    EXPECT_TRUE(spentSeen.load());
}

TEST_F(KeepAliveLoopTest, CostlyWorkGoesOnWhileOtherConnectionsKeepEveryTurnBusy)
{
    // A chatty connection whose every answer takes 3 ms (not costly work)
    // is ready again at every turn; costly work beside it is not put off
    // for as long as it talks.
    KeepAliveLoop loop(m_pool, 1, 30s);
    std::atomic<int> costlyDone{0};
    const FakeConnection::Reaction costly = [&](FakeConnection& c, const std::string&) {
        if (KeepAliveLoop::turnSpent())
            return Next::Keep;
        {
            const KeepAliveLoop::CostlyWork timed;
            std::this_thread::sleep_for(3ms);
        }
        c.consume();
        ++costlyDone;
        return Next::Wait;
    };
    const FakeConnection::Reaction chatty = [&](FakeConnection& c, const std::string&) {
        std::this_thread::sleep_for(3ms);
        c.consume();
        return Next::Wait;
    };
    Pair talker = connect(chatty);
    ASSERT_TRUE(park(loop, talker));
    std::atomic<bool> talking{true};
    // It talks for up to 10 s; the costly work (60 ms of it) has 8 s, room a
    // loop thread held back by load cannot use up, while work put off for as
    // long as the other talks is not done in them.
    std::thread chatter([&] {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (talking && std::chrono::steady_clock::now() < end)
        {
            talker.client.sendBytes("t", 1);
            std::this_thread::sleep_for(1ms);
        }
    });
    std::this_thread::sleep_for(50ms);
    std::vector<Pair> pairs;
    for (int i = 0; i < 20; ++i)
    {
        pairs.push_back(connect(costly));
        ASSERT_TRUE(park(loop, pairs.back()));
        pairs.back().client.sendBytes("x", 1);
    }
    const bool allDone = eventually([&] { return costlyDone.load() == 20; }, 8000ms);
    talking = false;
    chatter.join();
    EXPECT_TRUE(allDone) << costlyDone.load() << " of 20 costly pieces done while the other connection talked";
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
    // Judged by when the loop ended each one (onTimeout(), on its own
    // thread), against times taken before the events it counts from: load
    // only makes an end later, so these lower bounds hold however loaded the
    // machine is. An answer that does not restart the idle time ends the busy
    // one 3 s after it was parked, 2 s after its request: a second short.
    constexpr auto IDLE = 3000ms;
    KeepAliveLoop loop(m_pool, 1, IDLE);
    Pair quiet = connect(PONG);
    Pair busy = connect(PONG);
    std::shared_ptr<FakeConnection> quietSide = quiet.server;
    std::shared_ptr<FakeConnection> busySide = busy.server;
    const auto parked = FakeConnection::Clock::now();
    ASSERT_TRUE(park(loop, quiet));
    ASSERT_TRUE(park(loop, busy));

    // The request must come before the busy one's first idle time is out:
    // 2 s for this thread to wake.
    std::this_thread::sleep_until(parked + 1000ms);
    const auto asked = FakeConnection::Clock::now();
    busy.client.sendBytes("a", 1);
    char buffer[16];
    busy.client.setReceiveTimeout(Poco::Timespan(5, 0));
    ASSERT_GT(busy.client.receiveBytes(buffer, sizeof(buffer)), 0);

    ASSERT_TRUE(eventually([&] { return quietSide->timeouts.load() == 1 && busySide->timeouts.load() == 1; }, 10000ms))
        << "an idle connection outlived its idle time by 7 s";
    EXPECT_GE(quietSide->timeoutAt() - parked, IDLE);
    EXPECT_GE(busySide->timeoutAt() - asked, IDLE) << "its answer did not restart the idle time";
    EXPECT_TRUE(eventually([&] { return quietSide.use_count() == 1 && busySide.use_count() == 1; }))
        << "the loop let them go";
    quietSide.reset();
    busySide.reset();
    EXPECT_TRUE(peerClosed(quiet.client));
    EXPECT_TRUE(peerClosed(busy.client));
}

// Takes what arrived; a request is whole once a '!' has come, and is then
// answered; before that its parts make no request yet.
const FakeConnection::Reaction PARTS = [](FakeConnection& c, const std::string&) {
    if (c.consume().find('!') == std::string::npos)
        return Next::RequestBegun;
    c.answer("done");
    return Next::Wait;
};

TEST_F(KeepAliveLoopTest, BegunRequestEndsAtTheReceiveTimeFromItsFirstPartWhateverFollows)
{
    KeepAliveLoop loop(m_pool, 1, 3000ms);
    Pair trickling = connect(PARTS);
    Pair untimed = connect(PARTS); // no receive time of its own: the idle time
    trickling.server->receive = 1000ms;
    std::shared_ptr<FakeConnection> untimedSide = untimed.server;
    const auto parked = FakeConnection::Clock::now();
    ASSERT_TRUE(park(loop, trickling));
    ASSERT_TRUE(park(loop, untimed));

    // A part now and then: each would restart the idle time, none restarts
    // the receive time. Parts come until it ends, for up to 10 s: a trickle
    // that restarts its time is never ended, however late load makes the
    // end of one that does not.
    untimed.client.sendBytes("u", 1);
    for (int i = 0; i < 40 && !trickling.watch.expired(); ++i)
    {
        trickling.client.sendBytes("t", 1);
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_TRUE(trickling.watch.expired()) << "the trickle held it past its receive time";
    EXPECT_TRUE(peerClosed(trickling.client));

    // The other one's begun request had the idle time: ended by the loop (on
    // its thread, so load only makes it later) no sooner.
    ASSERT_TRUE(eventually([&] { return untimedSide->timeouts.load() == 1; }, 10000ms));
    EXPECT_GE(untimedSide->timeoutAt() - parked, 3000ms) << "ended by another's receive time";
    EXPECT_TRUE(eventually([&] { return untimedSide.use_count() == 1; })) << "the loop let it go";
    untimedSide.reset();
    EXPECT_TRUE(peerClosed(untimed.client));
}

// Takes what arrived: a 'p' is part of something that may begin a request,
// an 'n' tells that it began none after all (a record without request
// bytes, once whole).
const FakeConnection::Reaction PART_OR_NOTHING = [](FakeConnection& c, const std::string&) {
    return c.consume().find('n') == std::string::npos ? Next::RequestBegun : Next::NoRequest;
};

TEST_F(KeepAliveLoopTest, PartThatBeginsNoRequestLeavesTheIdleTimeItInterrupted)
{
    // Idle time 3 s, receive time 20 s; a part at 0.5 s, which turns out to
    // begin no request within the idle time (it ends at its idle time, not
    // the part's receive time, 20.5 s) or after it (it ends then, at once).
    // Judged by when the loop ended each (onTimeout(), on its own thread)
    // against times taken before: load only makes the ends later, and the
    // bounds lie far from the fault's 20.5 s.
    struct Row
    {
        const char* name;
        std::chrono::milliseconds nothingAt;
        std::chrono::milliseconds endsFrom;
        Pair pair;
        std::shared_ptr<FakeConnection> side;
    };
    Row rows[] = {{"within the idle time", 1000ms, 3000ms, {}, {}}, {"after it", 4000ms, 4000ms, {}, {}}};
    KeepAliveLoop loop(m_pool, 1, 3000ms);
    const auto parked = FakeConnection::Clock::now();
    for (Row& row : rows)
    {
        row.pair = connect(PART_OR_NOTHING);
        row.pair.server->receive = 20000ms;
        row.side = row.pair.server;
        ASSERT_TRUE(park(loop, row.pair));
    }
    std::this_thread::sleep_until(parked + 500ms);
    for (Row& row : rows)
        row.pair.client.sendBytes("p", 1);
    for (Row& row : rows)
    {
        std::this_thread::sleep_until(parked + row.nothingAt);
        row.pair.client.sendBytes("n", 1);
    }
    for (Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(eventually([&] { return row.side->timeouts.load() == 1; }, 12000ms))
            << "held by the part's receive time";
        EXPECT_GE(row.side->timeoutAt() - parked, row.endsFrom);
        EXPECT_TRUE(eventually([&] { return row.side.use_count() == 1; })) << "the loop let it go";
        row.side.reset();
        EXPECT_TRUE(peerClosed(row.pair.client));
    }
}

TEST_F(KeepAliveLoopTest, AnsweredRequestStopsItsReceiveTimeAndALaterPartStartsOneOfItsOwn)
{
    // Judged by when the loop ended it (onTimeout(), on its own thread),
    // against a time taken before the part: load only makes that end later.
    // The idle time is long, so that a part that does not start a receive
    // time of its own (it would wait the idle time) outlives the 10 s wait.
    constexpr auto RECEIVE = 2000ms;
    KeepAliveLoop loop(m_pool, 1, 30s);
    Pair pair = connect(PARTS);
    pair.server->receive = RECEIVE;
    std::shared_ptr<FakeConnection> side = pair.server;
    ASSERT_TRUE(park(loop, pair));

    // A request in two parts, answered once whole: the second part comes
    // once the first was read, within its receive time (2 s for this thread
    // to wake).
    pair.client.sendBytes("a", 1);
    ASSERT_TRUE(eventually([&] { return side->arrivals.load() >= 1; }));
    pair.client.sendBytes("!", 1);
    char buffer[16];
    pair.client.setReceiveTimeout(Poco::Timespan(5, 0));
    ASSERT_EQ(pair.client.receiveBytes(buffer, sizeof(buffer)), 4);

    // Half a second on, the next request begins. Had the first request's
    // receive time run on after its answer, the connection would end 1.5 s
    // after this part at the latest, however late load makes it.
    std::this_thread::sleep_for(500ms);
    const auto second = FakeConnection::Clock::now();
    pair.client.sendBytes("b", 1);
    ASSERT_TRUE(eventually([&] { return side->timeouts.load() == 1; }, 10000ms))
        << "the part had the idle time, not a receive time";
    EXPECT_GE(side->timeoutAt() - second, RECEIVE) << "the receive time went on after the answer";
    EXPECT_TRUE(eventually([&] { return side.use_count() == 1; })) << "the loop let it go";
    side.reset();
    EXPECT_TRUE(peerClosed(pair.client));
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
    // Its request comes at once: 3 s for this thread to get there.
    constexpr auto SPEAKING_FIRST_WAIT = 3000ms;
    const auto parked = std::chrono::steady_clock::now();
    ASSERT_TRUE(loop.park(speaking.server, SPEAKING_FIRST_WAIT));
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
    // Looked at past its first time, however late: still there.
    std::this_thread::sleep_until(parked + SPEAKING_FIRST_WAIT + 500ms);
    EXPECT_FALSE(speaking.watch.expired()) << "its first time went on after the answer";
    EXPECT_FALSE(idle.watch.expired());
    EXPECT_EQ(loop.waiting(), 2u);
}
TEST_F(KeepAliveLoopTest, RoomIsTakenFromTheLongestIdleConnectionOnlyNeverFromOneInProgress)
{
    KeepAliveLoop loop(m_pool, 1, 30s);
    // Not idle: fresh (a first wait of its own), sending, a request begun,
    // a body still on its way.
    Pair fresh = connect(PONG);
    Pair sending = connect(PONG);
    Pair begun = connect(PARTS);
    Pair inProgress = connect(PONG);
    Pair oldest = connect(PONG);
    Pair newer = connect(PONG);
    ASSERT_TRUE(loop.park(fresh.server, 10s));
    fresh.server.reset();
    sending.server->writing = [](FakeConnection&) { return Next::Drain; };
    sending.server->withinChecks = 1000;
    ASSERT_TRUE(parkSending(loop, sending, 10s));
    std::shared_ptr<FakeConnection> begunSide = begun.server;
    ASSERT_TRUE(park(loop, begun));
    begun.client.sendBytes("a", 1);
    ASSERT_TRUE(eventually([&] { return begunSide->arrivals.load() == 1; }));
    begunSide.reset();
    inProgress.server->inProgress = true;
    ASSERT_TRUE(park(loop, inProgress));
    const auto oldestEnded = oldest.server->endedAtOnce;
    const auto newerEnded = newer.server->endedAtOnce;
    ASSERT_TRUE(park(loop, oldest));
    ASSERT_TRUE(park(loop, newer));

    // Ended here, oldest first: let go (its socket closed) by the time the
    // call returns.
    ASSERT_TRUE(loop.endIdleForRoom());
    EXPECT_TRUE(oldest.watch.expired());
    EXPECT_EQ(1, oldestEnded->load());
    EXPECT_FALSE(newer.watch.expired());
    EXPECT_TRUE(peerClosed(oldest.client));
    ASSERT_TRUE(loop.endIdleForRoom());
    EXPECT_TRUE(newer.watch.expired());
    EXPECT_EQ(1, newerEnded->load());

    EXPECT_FALSE(loop.endIdleForRoom());
    for (const Pair* kept : {&fresh, &sending, &begun, &inProgress})
        EXPECT_FALSE(kept->watch.expired());
    EXPECT_EQ(4u, loop.waiting());
}

TEST_F(KeepAliveLoopTest, SenderHasTurnsWhileItSendsAndReadsItsNextRequestOnceItWaits)
{
    KeepAliveLoop loop(m_pool, 2, 30s);
    Pair pair = connect(PONG);
    // Four parts of a body, one a turn, then it waits for its next request.
    pair.server->writing = [](FakeConnection& c) {
        const int turn = c.writables.load();
        c.answer("part" + std::to_string(turn) + ";");
        return turn < 4 ? Next::Renew : Next::Wait;
    };
    ASSERT_TRUE(parkSending(loop, pair, 10s));
    EXPECT_EQ("part1;part2;part3;part4;", receiveExactly(pair.client, 24));

    pair.client.setReceiveTimeout(Poco::Timespan(5, 0));
    char buffer[64];
    for (const std::string request : {"a", "bb"})
    {
        pair.client.sendBytes(request.data(), static_cast<int>(request.size()));
        const int received = pair.client.receiveBytes(buffer, sizeof(buffer));
        EXPECT_EQ("pong:" + request, std::string(buffer, static_cast<std::size_t>(std::max(received, 0))));
    }
    const auto connection = pair.watch.lock();
    ASSERT_TRUE(connection);
    EXPECT_EQ(4, connection->writables.load()) << "turns to send after the body was out";
    EXPECT_EQ(2, connection->arrivals.load());
    EXPECT_EQ(0, connection->timeouts.load());
    EXPECT_EQ(1u, loop.waiting(7));
}

TEST_F(KeepAliveLoopTest, RequestThatArrivesWhileTheBodyIsOnItsWayIsReadAfterIt)
{
    KeepAliveLoop loop(m_pool, 1, 30s);
    Pair pair = connect(PONG, SMALL_BUFFER);
    const std::size_t filled = fill(pair.server->socket());
    ASSERT_GT(filled, 0u);
    pair.server->writing = [](FakeConnection&) { return Next::Wait; }; // the rest of the body is out
    ASSERT_TRUE(parkSending(loop, pair, 10s));
    EXPECT_EQ(1u, loop.waiting(7));
    EXPECT_EQ(1u, loop.open(7)) << "a sending connection is an open one";

    // A pipelined request while the peer has not read the body yet: the
    // connection is not asked to read it, nor to send (the socket is full).
    pair.client.sendBytes("x", 1);
    std::this_thread::sleep_for(200ms);
    {
        const auto connection = pair.watch.lock();
        ASSERT_TRUE(connection);
        EXPECT_EQ(0, connection->arrivals.load()) << "read while its body was on its way";
        EXPECT_EQ(0, connection->writables.load()) << "a turn to send on a full socket";
    }

    // The peer takes the body: a turn to send, then the request is answered.
    EXPECT_EQ(filled, receiveExactly(pair.client, filled).size());
    EXPECT_EQ("pong:x", receiveExactly(pair.client, 6));
    const auto connection = pair.watch.lock();
    ASSERT_TRUE(connection);
    EXPECT_EQ(1, connection->writables.load());
    EXPECT_EQ(1, connection->arrivals.load());
}

TEST_F(KeepAliveLoopTest, WaitingConnectionIsReadWithinASliceOfSendingHoweverManySendersTakeBytes)
{
    // Three hundred senders whose sockets take bytes all the time, each turn
    // costing 100 us of sending, and a waiting connection whose request
    // arrives among them. Served in the order the kernel reports them ready,
    // the request would wait for about every sender's turn; a turn's sending
    // is bounded, so it is read after one slice at most. Counted in turns,
    // not in time: a slow machine only has fewer turns in a slice.
    KeepAliveLoop loop(m_pool, 1, 30s);
    constexpr int SENDERS = 300;
    constexpr auto TURN_COST = 100us;
    std::atomic<int> sends{0};
    const FakeConnection::Writing sending = [&](FakeConnection&) {
        const auto end = std::chrono::steady_clock::now() + TURN_COST;
        while (std::chrono::steady_clock::now() < end)
        {
        }
        ++sends;
        return Next::Renew;
    };
    std::vector<Pair> senders;
    for (int i = 0; i < SENDERS; ++i)
    {
        senders.push_back(connect(PONG));
        senders.back().server->writing = sending;
        ASSERT_TRUE(parkSending(loop, senders.back(), 30s));
    }
    std::atomic<int> sendsAtRead{-1};
    Pair reader = connect([&](FakeConnection& c, const std::string&) {
        sendsAtRead = sends.load();
        c.answer("pong:" + c.consume());
        return Next::Wait;
    });
    ASSERT_TRUE(park(loop, reader));
    ASSERT_TRUE(eventually([&] { return sends.load() >= 2 * SENDERS; })) << "the senders have turns again and again";

    const int before = sends.load();
    reader.client.sendBytes("q", 1);
    EXPECT_EQ("pong:q", receiveExactly(reader.client, 6));
    const int sendsWhileWaiting = sendsAtRead.load() - before;
    EXPECT_GE(sendsWhileWaiting, 0);
    // A slice ends at the first step past its budget.
    const int slice = static_cast<int>(KeepAliveLoop::SEND_BUDGET / TURN_COST) + KeepAliveLoop::SENDERS_PER_STEP;
    EXPECT_LE(sendsWhileWaiting, slice) << "the request waited behind the senders' turns";

    // The slices go round: every sender has had turns.
    for (const Pair& pair : senders)
    {
        const auto connection = pair.watch.lock();
        ASSERT_TRUE(connection);
        EXPECT_TRUE(eventually([&] { return connection->writables.load() >= 2; }));
    }
    EXPECT_EQ(static_cast<std::size_t>(SENDERS + 1), loop.waiting(7));
}

TEST_F(KeepAliveLoopTest, SenderWhoseSocketTakesNothingEndsAfterTheSendTimeOutAndATurnRestartsIt)
{
    KeepAliveLoop loop(m_pool, 1, 30s);
    Pair stalled = connect(PONG, SMALL_BUFFER);
    Pair served = connect(PONG, SMALL_BUFFER);
    ASSERT_GT(fill(stalled.server->socket()), 0u);
    ASSERT_GT(fill(served.server->socket()), 0u);
    stalled.server->writing = [](FakeConnection&) { return Next::Renew; };
    // Each turn sends what the socket takes: more to send.
    served.server->writing = [](FakeConnection& c) {
        sendWhatFits(c.socket());
        return Next::Renew;
    };
    std::shared_ptr<FakeConnection> stalledSide = stalled.server;
    std::shared_ptr<FakeConnection> servedSide = served.server;
    // Long beside the 300 ms before the served peer reads: this thread has
    // 2.7 s to get there before its send time is out.
    constexpr auto SEND_TIMEOUT = 3000ms;
    const auto parked = FakeConnection::Clock::now();
    ASSERT_TRUE(parkSending(loop, stalled, SEND_TIMEOUT));
    ASSERT_TRUE(parkSending(loop, served, SEND_TIMEOUT));

    // A while later one peer takes what has arrived: its connection has a turn.
    std::this_thread::sleep_until(parked + 300ms);
    EXPECT_GT(drainArrived(served.client), 0u);
    ASSERT_TRUE(eventually([&] { return servedSide->writables.load() >= 1; }));

    ASSERT_TRUE(eventually([&] { return stalledSide->timeouts.load() == 1; }, 10000ms));
    EXPECT_EQ(0, stalledSide->writables.load());
    EXPECT_GE(stalledSide->timeoutAt() - parked, SEND_TIMEOUT);
    EXPECT_TRUE(eventually([&] { return stalledSide.use_count() == 1; })) << "the loop let it go";
    stalledSide.reset();
    EXPECT_TRUE(peerClosedAfterItsBytes(stalled.client));

    // The other one's time started again at its last turn.
    ASSERT_TRUE(eventually([&] { return servedSide->timeouts.load() == 1; }, 10000ms));
    const std::vector<FakeConnection::Clock::time_point> turns = servedSide->turns();
    ASSERT_FALSE(turns.empty());
    EXPECT_GE(turns.front() - parked, 300ms);
    EXPECT_GE(servedSide->timeoutAt() - turns.back(), SEND_TIMEOUT) << "its turn did not restart the send time";
    EXPECT_EQ(0u, loop.waiting());
}

TEST_F(KeepAliveLoopTest, SenderIsAskedEachIntervalWhetherItIsWithinItsSendTime)
{
    // The connection decides when its send time has passed (what its peer
    // read); the loop asks it every interval, and ends it at the
    // first "no": while its socket takes nothing, and also while it has
    // turns that it answers with Keep (a turn is no sign that the peer reads).
    struct Case
    {
        const char* what;
        bool turns;
    };
    for (const Case& c : {Case{"its socket takes nothing", false}, Case{"it has turns and keeps its time", true}})
    {
        SCOPED_TRACE(c.what);
        KeepAliveLoop loop(m_pool, 1, 30s);
        Pair pair = connect(PONG, SMALL_BUFFER);
        ASSERT_GT(fill(pair.server->socket()), 0u);
        if (c.turns)
        {
            pair.server->writing = [](FakeConnection& connection) {
                sendWhatFits(connection.socket());
                return Next::Keep;
            };
        }
        else
        {
            pair.server->writing = [](FakeConnection&) { return Next::Renew; };
        }
        pair.server->withinChecks = 3;
        std::shared_ptr<FakeConnection> side = pair.server;
        constexpr auto INTERVAL = 200ms;
        const auto parked = FakeConnection::Clock::now();
        ASSERT_TRUE(parkSending(loop, pair, INTERVAL));

        // Turns that put the checks off do so for as long as they come: the
        // peer reads all 15 s, far past the 0.8 s of four intervals and the
        // 8 s more that a loop thread held back by load may take.
        ASSERT_TRUE(eventually(
            [&] {
                if (c.turns)
                    drainArrived(pair.client);
                return side->timeouts.load() == 1;
            },
            15000ms));
        EXPECT_EQ(4, side->sendChecks.load());
        if (c.turns)
            EXPECT_GT(side->writables.load(), 4) << "no turns were tried";
        else
            EXPECT_EQ(0, side->writables.load());
        EXPECT_GE(side->timeoutAt() - parked, 4 * INTERVAL);
        EXPECT_LT(side->timeoutAt() - parked, 4 * INTERVAL + 8000ms) << "turns put the checks off";
        EXPECT_TRUE(eventually([&] { return side.use_count() == 1; })) << "the loop let it go";
        EXPECT_EQ(0u, loop.waiting());
    }
}

TEST_F(KeepAliveLoopTest, AnswersThatLeaveTheLoop)
{
    KeepAliveLoop loop(m_pool, 1, 30s);
    const auto answering = [](Next next) { return [next](FakeConnection&) { return next; }; };
    struct Case
    {
        const char* what;
        bool sending;                   // parked with parkSending(), else waiting for a request
        FakeConnection::Writing answer; // of onWritable(), or of onReadable() once a byte arrived
        bool resumed;
    };
    const Case cases[] = {
        {"sender that ends", true, answering(Next::End), false},
        {"sender that continues on a worker", true, answering(Next::Resume), true},
        {"sender that throws", true, [](FakeConnection&) -> Next { throw std::runtime_error("broken"); }, false},
        // Only a waiting connection reads a request.
        {"sender that reports part of a request", true, answering(Next::RequestBegun), false},
        // Its thread is made ahead of those waiting for one (WorkerThreads::startAhead()).
        {"waiting connection whose request arrived whole", false, answering(Next::ResumeAhead), true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const FakeConnection::Writing answer = c.answer;
        Pair pair = connect([answer](FakeConnection& connection, const std::string&) { return answer(connection); });
        pair.server->writing = c.answer;
        std::shared_ptr<FakeConnection> connection = pair.server;
        if (c.sending)
        {
            ASSERT_TRUE(parkSending(loop, pair, 10s));
        }
        else
        {
            ASSERT_TRUE(park(loop, pair));
            pair.client.sendBytes("x", 1);
        }
        ASSERT_TRUE(eventually([&] { return loop.waiting() == 0; }));
        EXPECT_TRUE(eventually([&] { return connection.use_count() == 1; })) << "the connection is still held";
        EXPECT_EQ(c.resumed ? 1 : 0, connection->resumes.load());
        EXPECT_EQ(c.sending ? 1 : 0, connection->writables.load());
        EXPECT_EQ(c.sending ? 0 : 1, connection->arrivals.load());
        EXPECT_EQ(0, connection->timeouts.load());
        connection.reset();
        EXPECT_TRUE(peerClosed(pair.client));
    }
}

TEST_F(KeepAliveLoopTest, StopEndsSendingConnectionsAndRefusesNewSenders)
{
    KeepAliveLoop loop(m_pool, 2, 30s);
    Pair full = connect(PONG, SMALL_BUFFER);
    ASSERT_GT(fill(full.server->socket()), 0u);
    full.server->writing = [](FakeConnection&) { return Next::Renew; };
    // Its socket takes bytes: a turn after every turn.
    Pair busy = connect(PONG);
    busy.server->writing = [](FakeConnection&) { return Next::Renew; };
    Pair waiting = connect(PONG);
    ASSERT_TRUE(parkSending(loop, full, 30s));
    ASSERT_TRUE(parkSending(loop, busy, 30s));
    ASSERT_TRUE(park(loop, waiting));
    ASSERT_TRUE(eventually([&] {
        const auto connection = busy.watch.lock();
        return connection && connection->writables.load() >= 3;
    })) << "the busy connection has turns again and again";
    EXPECT_EQ(3u, loop.waiting());

    loop.stop();
    EXPECT_EQ(0u, loop.waiting());
    EXPECT_TRUE(full.watch.expired());
    EXPECT_TRUE(busy.watch.expired());
    EXPECT_TRUE(waiting.watch.expired());
    EXPECT_TRUE(peerClosedAfterItsBytes(full.client));
    EXPECT_TRUE(peerClosed(busy.client));
    EXPECT_TRUE(peerClosed(waiting.client));

    Pair late = connect(PONG);
    EXPECT_FALSE(loop.parkSending(late.server, 1s));
    EXPECT_EQ(0u, loop.waiting());
}
} // namespace

TEST_F(KeepAliveLoopTest, DrainingSenderIsWokenOnlyWhenItsSocketChangesAndStillAskedEachInterval)
{
    // A sender that writes nothing more (Drain) on a socket that is always
    // writable: turned on every turn it would keep a loop thread busy. It
    // has turns only when its socket changes (here: the peer closes), and
    // its checks go on every interval until it is out of time.
    KeepAliveLoop loop(m_pool, 1, 30s);
    Pair pair = connect(PONG);
    pair.server->writing = [](FakeConnection&) { return Next::Drain; };
    pair.server->withinChecks = 4;
    std::shared_ptr<FakeConnection> side = pair.server;
    constexpr auto INTERVAL = 200ms;
    ASSERT_TRUE(parkSending(loop, pair, INTERVAL));

    ASSERT_TRUE(eventually([&] { return side->sendChecks.load() >= 2; }));
    // The first turn, and at most the one the change of watch reports.
    const int quiet = side->writables.load();
    EXPECT_GE(quiet, 1);
    EXPECT_LE(quiet, 2) << "turned while nothing changed";
    pair.client.shutdown();
    EXPECT_TRUE(eventually([&] { return side->writables.load() > quiet; })) << "the peer's close did not wake it";
    ASSERT_TRUE(eventually([&] { return side->timeouts.load() == 1; }));
    EXPECT_EQ(5, side->sendChecks.load());
    EXPECT_LE(side->writables.load(), quiet + 2) << "turned while nothing changed";
    EXPECT_TRUE(eventually([&] { return side.use_count() == 1; })) << "the loop let it go";
}
