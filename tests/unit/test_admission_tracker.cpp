// Connection tracker: expired connections are shut down (never closed from
// the tracker's thread), in registration order and without a pause between
// them; entries of ended or abandoned connections leave the list.

#include "admission/ConnectionTracker.h"
#include "admission/ConnectionWrapper.h"

#include <Poco/Net/StreamSocketImpl.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;

// A connected stream pair: the server side as the framework's socket, and
// the client side as a plain descriptor.
struct SocketPair
{
    Poco::Net::StreamSocket server;
    int client = -1;

    SocketPair()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            throw std::runtime_error("socketpair failed");
        server = Poco::Net::StreamSocket(new Poco::Net::StreamSocketImpl(fds[0]));
        client = fds[1];
    }
    ~SocketPair()
    {
        if (client >= 0)
            ::close(client);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    // True when the client sees the end of the stream within the bound.
    bool clientSeesEof(int timeoutMs = 10000) const
    {
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1)
            return false;
        char c;
        return ::recv(client, &c, 1, 0) == 0;
    }
    bool serverDescriptorOpen() const
    {
        const int fd = server.impl()->sockfd();
        return fd >= 0 && ::fcntl(fd, F_GETFD) != -1;
    }
};

// Waits (bounded) until the condition holds.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds bound = 10000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for(2ms);
    }
    return condition();
}

TEST(ConnectionTrackerTest, ExpiredConnectionIsShutDownNotClosed)
{
    ConnectionTracker tracker;
    tracker.setMaxConnectionDuration(0s);
    ASSERT_TRUE(tracker.start());
    SocketPair pair;
    auto wrapper = tracker.registerConnection(pair.server);

    ASSERT_TRUE(pair.clientSeesEof());
    ASSERT_TRUE(eventually([&] { return tracker.getTimedOut() == 1; }));
    EXPECT_EQ(tracker.size(), 0u);
    // The connection's own thread still owns the descriptor and sees the end.
    EXPECT_TRUE(pair.serverDescriptorOpen());
    char c;
    EXPECT_EQ(pair.server.receiveBytes(&c, 1), 0);
    // Its own unregister at the end is harmless.
    wrapper->unregister();
    EXPECT_EQ(tracker.getTimedOut(), 1u);
    tracker.stop();
}

TEST(ConnectionTrackerTest, BlockedReadOfAnExpiredConnectionWakesUp)
{
    ConnectionTracker tracker;
    tracker.setMaxConnectionDuration(1s);
    ASSERT_TRUE(tracker.start());
    SocketPair pair;
    pair.server.setReceiveTimeout(Poco::Timespan(30, 0));
    auto wrapper = tracker.registerConnection(pair.server);

    auto reader = std::async(std::launch::async, [&] {
        char c;
        return pair.server.receiveBytes(&c, 1); // blocks until the tracker acts
    });
    ASSERT_EQ(reader.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(reader.get(), 0);
    // The reader can wake before the tracker thread has counted the close.
    EXPECT_TRUE(eventually([&] { return tracker.getTimedOut() == 1; }));
    tracker.stop();
}

TEST(ConnectionTrackerTest, SeveralExpiredConnectionsAreClosedInRegistrationOrder)
{
    ConnectionTracker tracker;
    tracker.setMaxConnectionDuration(1s);
    std::vector<std::unique_ptr<SocketPair>> pairs;
    std::vector<boost::shared_ptr<ConnectionWrapper>> wrappers;
    for (int i = 0; i < 3; ++i)
    {
        pairs.push_back(std::make_unique<SocketPair>());
        wrappers.push_back(tracker.registerConnection(pairs.back()->server));
    }
    EXPECT_EQ(tracker.getFirstEntry(), wrappers[0]);
    // All three expire while the thread is not yet running: one pass closes
    // them all, one after another.
    std::this_thread::sleep_for(1100ms);
    ASSERT_TRUE(tracker.start());
    for (auto& pair : pairs)
        EXPECT_TRUE(pair->clientSeesEof());
    ASSERT_TRUE(eventually([&] { return tracker.getTimedOut() == 3; }));
    EXPECT_EQ(tracker.size(), 0u);
    EXPECT_EQ(tracker.getFirstEntry(), nullptr);
    tracker.stop();
}

TEST(ConnectionTrackerTest, SecondConnectionRightBehindTheFirstIsClosedToo)
{
    ConnectionTracker tracker;
    tracker.setMaxConnectionDuration(1s);
    ASSERT_TRUE(tracker.start());
    SocketPair first, second;
    auto w1 = tracker.registerConnection(first.server);
    std::this_thread::sleep_for(50ms);
    auto w2 = tracker.registerConnection(second.server);
    EXPECT_TRUE(first.clientSeesEof());
    EXPECT_TRUE(second.clientSeesEof());
    ASSERT_TRUE(eventually([&] { return tracker.getTimedOut() == 2; }));
    tracker.stop();
}

TEST(ConnectionTrackerTest, EndedConnectionsLeaveTheListAndAreNotCounted)
{
    ConnectionTracker tracker;
    tracker.setMaxConnectionDuration(60s);
    ASSERT_TRUE(tracker.start());
    SocketPair a, b, c;
    auto wa = tracker.registerConnection(a.server);
    auto wb = tracker.registerConnection(b.server);
    auto wc = tracker.registerConnection(c.server);
    EXPECT_EQ(tracker.size(), 3u);

    wa->unregister();
    wa->unregister(); // twice: removed once
    EXPECT_EQ(tracker.size(), 2u);
    EXPECT_EQ(tracker.getFirstEntry(), wb);

    // A wrapper dropped without unregistering (a failed connection build)
    // takes its entry with it.
    wb.reset();
    EXPECT_EQ(tracker.size(), 1u);
    EXPECT_EQ(tracker.getFirstEntry(), wc);
    wc.reset();
    wa.reset();
    EXPECT_EQ(tracker.size(), 0u);
    EXPECT_EQ(tracker.getFirstEntry(), nullptr);
    EXPECT_EQ(tracker.getTimedOut(), 0u);
    tracker.stop();
}

TEST(ConnectionTrackerTest, RegistrationAfterAnEmptyPeriodWakesTheThread)
{
    ConnectionTracker tracker;
    tracker.setMaxConnectionDuration(60s);
    ASSERT_TRUE(tracker.start());
    {
        // A long-lived entry that ends: the list is empty again afterwards.
        SocketPair old;
        auto w = tracker.registerConnection(old.server);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(tracker.size(), 0u);
    std::this_thread::sleep_for(20ms); // the thread now waits without limit
    tracker.setMaxConnectionDuration(0s);
    SocketPair pair;
    auto w = tracker.registerConnection(pair.server);
    EXPECT_TRUE(pair.clientSeesEof());
    ASSERT_TRUE(eventually([&] { return tracker.getTimedOut() == 1; }));
    tracker.stop();
}

TEST(ConnectionTrackerTest, ShutdownFailureOfAnAlreadyClosedSocketStillCountsAndRemoves)
{
    ConnectionTracker tracker;
    tracker.setMaxConnectionDuration(0s);
    SocketPair pair;
    auto wrapper = tracker.registerConnection(pair.server);
    pair.server.close(); // the connection closed its socket itself
    ASSERT_TRUE(tracker.start());
    ASSERT_TRUE(eventually([&] { return tracker.getTimedOut() == 1; }));
    EXPECT_EQ(tracker.size(), 0u);
    tracker.stop();
}

TEST(ConnectionTrackerTest, AConnectionThatHasLeftIsNeverShutDownThroughAWrapperTakenBefore)
{
    // shutdownAll() takes the live wrappers and shuts them down one by one;
    // a connection may leave and close its descriptor in between, and a new
    // connection may take the number.
    ConnectionTracker tracker;
    SocketPair ended;
    auto wrapper = tracker.registerConnection(ended.server);
    const boost::shared_ptr<ConnectionWrapper> taken = wrapper; // as shutdownAll() holds it
    wrapper->unregister();
    SocketPair next;
    // The ended connection's number now refers to the next connection's socket.
    ASSERT_EQ(::dup2(next.server.impl()->sockfd(), ended.server.impl()->sockfd()), ended.server.impl()->sockfd());
    taken->closeConnection();
    EXPECT_FALSE(next.clientSeesEof(200)) << "the next connection was shut down";
    EXPECT_EQ(tracker.size(), 0u);
}

// Registrations, ends, abandoned wrappers and expiries from several threads
// at once: every entry leaves the list exactly once.
TEST(ConnectionTrackerTest, ConcurrentRegistrationsEndsAndExpiriesKeepTheListConsistent)
{
    ConnectionTracker tracker;
    ASSERT_TRUE(tracker.start());
    SocketPair pair;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back([&, t] {
            std::vector<boost::shared_ptr<ConnectionWrapper>> held;
            for (int i = 0; i < 500; ++i)
            {
                if (t == 0)
                    tracker.setMaxConnectionDuration(i % 2 ? 0s : 60s);
                auto w = tracker.registerConnection(pair.server);
                switch ((i + t) % 3)
                {
                case 0:
                    w->unregister(); // a normal end
                    break;
                case 1:
                    held.push_back(w); // stays until the end of the run
                    break;
                default:
                    break; // abandoned without unregistering
                }
            }
            held.clear();
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(tracker.size(), 0u);
    EXPECT_EQ(tracker.getFirstEntry(), nullptr);
    tracker.stop();
}

TEST(ConnectionTrackerTest, StartStopLifecycle)
{
    {
        ConnectionTracker never;
        never.stop(); // never started: returns at once
    }
    ConnectionTracker tracker;
    EXPECT_EQ(tracker.getMaxConnectionDuration(), 60s);
    ASSERT_TRUE(tracker.start());
    EXPECT_TRUE(tracker.start()); // already running
    tracker.stop();
    tracker.stop();
    // Expiry at the far end of time must not overflow.
    tracker.setMaxConnectionDuration(std::chrono::seconds(std::numeric_limits<int64_t>::max() / 2));
    ASSERT_TRUE(tracker.start());
    SocketPair pair;
    auto w = tracker.registerConnection(pair.server);
    EXPECT_FALSE(w->isExpired());
    std::this_thread::sleep_for(20ms);
    tracker.stop();
    EXPECT_EQ(tracker.getTimedOut(), 0u);
}

} // namespace
