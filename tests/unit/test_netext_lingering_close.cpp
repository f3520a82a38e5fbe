// A connection that ends with bytes still queued, closed from the keep-alive
// loop: an ordinary close once the peer has taken everything (every byte and
// the end of the stream arrive), a reset once the peer has stopped taking
// them past the send deadline or the connection's lifetime has ended.
#include "loopback_pair.h"

#include "netext/loop/KeepAliveLoop.h"
#include "netext/loop/LingerBudget.h"
#include "netext/loop/LingerVictims.h"
#include "netext/loop/LingeringClose.h"
#include "netext/deadlines/SendDeadline.h"
#include "netext/shared/SocketEnd.h"
#include "netext/loop/WorkerThreads.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int tcpState(const Poco::Net::StreamSocket& socket)
{
    tcp_info info{};
    socklen_t length = sizeof(info);
    ::getsockopt(socket.impl()->sockfd(), IPPROTO_TCP, TCP_INFO, &info, &length);
    return info.tcpi_state;
}

// Fills the server's send queue (and the client's receive buffer) with what
// the sockets take without waiting; the bytes written.
int64_t fillQueue(Poco::Net::StreamSocket& server)
{
    const std::string block = patternedBytes(16384);
    int64_t written = 0;
    for (int i = 0; i < 10000; ++i)
    {
        const int64_t n = sendNow(server.impl()->sockfd(), block.data(), static_cast<int64_t>(block.size()));
        if (n <= 0)
            break;
        written += n;
    }
    return written;
}

bool waitFor(const std::atomic<bool>& flag, std::chrono::milliseconds within)
{
    const auto until = Clock::now() + within;
    while (!flag.load() && Clock::now() < until)
        std::this_thread::sleep_for(10ms);
    return flag.load();
}

class LingeringCloseTest : public ::testing::Test
{
protected:
    // Hands the server side, its queue full, to the loop; ended is set as
    // it closes.
    void linger(std::chrono::milliseconds sendTimeout, Clock::time_point lifetimeEnd)
    {
        m_written = fillQueue(m_pair.server);
        ASSERT_GT(m_written, 0);
        ASSERT_TRUE(LingeringClose::worthWaiting(m_pair.server));
        m_descriptor = m_pair.server.impl()->sockfd();
        // Released only once the descriptor is closed: the handle kept here
        // then shows the closed socket.
        const Poco::Net::StreamSocket kept = m_pair.server;
        std::shared_ptr<void> claims(new int(0), [this, kept](int* claim) {
            m_claimsReleasedOpen = kept.impl()->sockfd() >= 0;
            m_claimsReleased = true;
            delete claim;
        });
        LingeringClose::Terms terms{SendDeadline(m_descriptor, sendTimeout), lifetimeEnd, 1, [this] {
                                        m_endedAt = Clock::now();
                                        m_ended = true;
                                    }};
        ASSERT_TRUE(LingeringClose::start(m_loop, m_pair.server, std::move(terms), claims, m_budget));
        EXPECT_FALSE(claims) << "the claims stay with the lingering close";
        m_pair.server = Poco::Net::StreamSocket();
    }

    // Reads until the stream ends: the bytes, and whether it ended in order.
    int64_t readToEnd(bool& orderly)
    {
        std::string buffer(65536, '\0');
        int64_t taken = 0;
        orderly = false;
        for (int i = 0; i < 100000; ++i)
        {
            try
            {
                const int n = m_pair.client.receiveBytes(buffer.data(), static_cast<int>(buffer.size()));
                if (n <= 0)
                {
                    orderly = true;
                    break;
                }
                taken += n;
            }
            catch (const Poco::Exception&)
            {
                break;
            }
        }
        return taken;
    }

    // The close has ended (within 10 s) and reset the client (seen within 5 s).
    void expectClientReset()
    {
        ASSERT_TRUE(waitFor(m_ended, 10s));
        const auto until = Clock::now() + 5s;
        while (tcpState(m_pair.client) != TCP_CLOSE && Clock::now() < until)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(TCP_CLOSE, tcpState(m_pair.client)) << "not reset";
    }

    // Outlives the loop, which may still hold closes when a test ends.
    LingerBudget m_budget{4, 64LL * 1024 * 1024};
    WorkerThreads m_pool{"test", {2, 1, 0, std::chrono::seconds(10)}};
    KeepAliveLoop m_loop{m_pool, 1, 10s};
    LoopbackPair m_pair{65536, 65536};
    int64_t m_written = 0;
    int m_descriptor = -1; // the server side's, open until it is closed from the loop
    std::atomic<bool> m_ended{false};
    Clock::time_point m_endedAt{}; // written before m_ended is set
    std::atomic<bool> m_claimsReleased{false};
    std::atomic<bool> m_claimsReleasedOpen{false};
};

TEST_F(LingeringCloseTest, PeerThatTakesEverythingGetsEveryByteAndAnOrdinaryEnd)
{
    // A long deadline and lifetime: only the peer's reading can end it.
    linger(120s, Clock::now() + 120s);
    bool orderly = false;
    EXPECT_EQ(m_written, readToEnd(orderly));
    EXPECT_TRUE(orderly);
    // The loop sees the end acknowledged and closes once the peer has been
    // quiet for a moment; 10 s is far beyond that however loaded the
    // machine, and far below the deadline.
    EXPECT_TRUE(waitFor(m_ended, 10s));
    EXPECT_NE(TCP_CLOSE, tcpState(m_pair.client)) << "the server reset a peer that took everything";
    // Released right after the descriptor closed, not before it nor never.
    EXPECT_TRUE(waitFor(m_claimsReleased, 10s)) << "the claims were never released";
    EXPECT_FALSE(m_claimsReleasedOpen) << "the claims went before the descriptor closed";
}

TEST_F(LingeringCloseTest, BytesThePeerSendsAfterTheLastReadAreDroppedAndTheEndStaysOrderly)
{
    // A command that raced the end (before the peer read anything) and one
    // sent after it took everything: both read and dropped, so that the
    // close is not turned into a reset for unread bytes.
    linger(120s, Clock::now() + 120s);
    const std::string late = "PING 1\n";
    ASSERT_EQ(static_cast<int>(late.size()), m_pair.client.sendBytes(late.data(), static_cast<int>(late.size())));
    bool orderly = false;
    EXPECT_EQ(m_written, readToEnd(orderly));
    EXPECT_TRUE(orderly);
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(static_cast<int>(late.size()), m_pair.client.sendBytes(late.data(), static_cast<int>(late.size())));
    EXPECT_TRUE(waitFor(m_ended, 10s));
    // The server's FIN came long ago; its close sends nothing more.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(TCP_CLOSE_WAIT, tcpState(m_pair.client)) << "the close reset the peer";
}

TEST_F(LingeringCloseTest, PeerThatKeepsSendingIsReset)
{
    linger(120s, Clock::now() + 120s);
    // More than the close drops, sent as the socket takes it.
    const std::string block = patternedBytes(16384);
    int64_t sent = 0;
    const auto until = Clock::now() + 10s;
    while (sent <= 2 * LingeringClose::MAX_DROPPED && Clock::now() < until)
    {
        int64_t n = 0;
        try
        {
            n = sendNow(m_pair.client.impl()->sockfd(), block.data(), static_cast<int64_t>(block.size()));
        }
        catch (const Poco::Exception&)
        {
            break; // reset already
        }
        sent += n;
        if (n == 0)
            std::this_thread::sleep_for(5ms);
    }
    expectClientReset();
}

TEST_F(LingeringCloseTest, WithoutRoomOrALoopTheCallerClosesTheSocket)
{
    struct Case
    {
        const char* name;
        std::size_t budgetCount;
        bool loopStopped;
        bool resetExpected; // no room: dropped at once; refused by the loop: an ordinary close
    };
    const Case cases[] = {{"budget full", 0, false, true}, {"loop stopped", 4, true, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        WorkerThreads pool{"test", {2, 1, 0, std::chrono::seconds(10)}};
        KeepAliveLoop loop{pool, 1, 10s};
        if (c.loopStopped)
            loop.stop();
        LingerBudget budget{c.budgetCount, 64LL * 1024 * 1024};
        LoopbackPair pair(65536, 65536);
        ASSERT_GT(fillQueue(pair.server), 0);
        const int descriptor = pair.server.impl()->sockfd();
        std::shared_ptr<void> claims = std::make_shared<int>(0);
        LingeringClose::Terms terms{SendDeadline(descriptor, 120s), Clock::now() + 120s, 1, [] {}};
        EXPECT_FALSE(LingeringClose::start(loop, pair.server, std::move(terms), claims, budget));
        EXPECT_TRUE(claims) << "the caller keeps the claims";
        EXPECT_GE(pair.server.impl()->sockfd(), 0) << "the caller closes the socket";
        EXPECT_EQ(c.resetExpected, resetArmed(descriptor));
        EXPECT_EQ(0u, budget.count());
    }
}

TEST_F(LingeringCloseTest, PeerThatStopsReadingIsResetWhenTheDeadlineOrTheLifetimePasses)
{
    struct Case
    {
        const char* name;
        std::chrono::milliseconds sendTimeout;
        std::chrono::milliseconds lifetime;
    };
    // Whichever passes first ends it; the other one lies far beyond the
    // bound waited for.
    const Case cases[] = {{"send deadline", 300ms, 120s}, {"lifetime", 20s, 300ms}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        m_pair = LoopbackPair(65536, 65536);
        m_ended = false;
        linger(c.sendTimeout, Clock::now() + c.lifetime);
        // The deadline and the lifetime are looked at every second at
        // most: 10 s leaves room for load.
        expectClientReset();
    }
}

TEST_F(LingeringCloseTest, LifetimeCapsShutdownClosesItAtOnce)
{
    // The lifetime ends first, and the cap then shuts the socket down, as
    // the connection tracker does: the loop closes it on that wake-up, with
    // what is queued dropped. Without the wake-up the lifetime would be seen
    // only at the close's first check, a check interval after it was parked:
    // the close must come before that. The wake-up has the rest of the
    // interval (700 ms or more); a try whose shutdown came later than 300 ms
    // after the start (this thread was held up) tells nothing and is made
    // again.
    const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(LingeringClose::QUIET / 2);
    ASSERT_GE(interval, 1000ms) << "the close's check interval is this test's measure";
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        SCOPED_TRACE(attempt);
        m_pair = LoopbackPair(65536, 65536);
        m_ended = false;
        const Clock::time_point parked = Clock::now();
        linger(120s, parked + 50ms);
        std::this_thread::sleep_until(parked + 100ms);
        resetOnClose(m_descriptor);
        ::shutdown(m_descriptor, SHUT_RDWR);
        const bool timely = Clock::now() < parked + 300ms;
        // Far beyond a turn of the loop under load.
        expectClientReset();
        if (!timely)
            continue;
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(m_endedAt - parked).count(), interval.count())
            << "ms from the start to the close: closed by the lifetime's check, not by the cap's shutdown";
        return;
    }
    GTEST_SKIP() << "the shutdown never came within 300 ms of the start";
}

TEST(LingerBudget, BoundsTheCountAndTheQueuedBytesUntilSharesEnd)
{
    LingerBudget budget{3, 1000};
    std::optional<LingerBudget::Share> first = budget.take(600);
    ASSERT_TRUE(first);
    EXPECT_FALSE(budget.take(401)) << "past the bytes";
    std::optional<LingerBudget::Share> second = budget.take(400);
    ASSERT_TRUE(second);
    std::optional<LingerBudget::Share> third = budget.take(0);
    ASSERT_TRUE(third);
    EXPECT_FALSE(budget.take(0)) << "past the count";
    EXPECT_EQ(3u, budget.count());
    EXPECT_EQ(1000, budget.bytes());
    // A share moved on still counts once; ended, its room is free again.
    std::optional<LingerBudget::Share> moved(std::move(*first));
    first.reset();
    EXPECT_EQ(3u, budget.count());
    EXPECT_EQ(1000, budget.bytes());
    moved.reset();
    EXPECT_EQ(2u, budget.count());
    EXPECT_EQ(400, budget.bytes());
    EXPECT_TRUE(budget.take(600));
}

TEST_F(LingeringCloseTest, FullBudgetEndsAStalledCloseOnItsLoopForTheNextOne)
{
    // The other three shares are closes whose clients read on throughout.
    std::vector<LingerBudget::Share> readers;
    for (int i = 0; i < 3; ++i)
        readers.push_back(*m_budget.take(0, -1, Clock::now() + 1h));
    linger(120s, Clock::now() + 120s);
    std::this_thread::sleep_for(LINGER_STALLED + 500ms);
    // The next close finds the budget full and takes the stalled one's room:
    // that one is reset at once and its loop ends it; the newcomer's client
    // gets its whole answer and an ordinary end.
    LoopbackPair next(65536, 65536);
    const int64_t written = fillQueue(next.server);
    ASSERT_GT(written, 0);
    std::shared_ptr<void> claims = std::make_shared<int>(0);
    const int descriptor = next.server.impl()->sockfd();
    LingeringClose::Terms terms{SendDeadline(descriptor, 120s), Clock::now() + 120s, 1, [] {}};
    ASSERT_TRUE(LingeringClose::start(m_loop, next.server, std::move(terms), claims, m_budget));
    next.server = Poco::Net::StreamSocket();
    expectClientReset();
    EXPECT_EQ(4u, m_budget.count());
    std::string buffer(65536, '\0');
    int64_t taken = 0;
    bool orderly = false;
    for (int i = 0; i < 100000 && !orderly; ++i)
    {
        const int n = next.client.receiveBytes(buffer.data(), static_cast<int>(buffer.size()));
        orderly = n <= 0;
        taken += std::max(n, 0);
    }
    EXPECT_EQ(written, taken);
    EXPECT_TRUE(orderly);
}

TEST_F(LingeringCloseTest, ConnectionTheLifetimeCapEndedIsNotHeld)
{
    // The cap shuts the socket down before the connection ends, as the
    // connection tracker does: with bytes queued it arms the reset first
    // (they are dropped), with none it does not (the socket is shut for
    // reading: nothing the peer sends can be waited for). Either way nothing
    // is left to wait for.
    for (const bool queueFull : {false, true})
    {
        SCOPED_TRACE(queueFull ? "queue full" : "nothing queued");
        LoopbackPair pair{65536, 65536};
        if (queueFull)
        {
            ASSERT_GT(fillQueue(pair.server), 0);
        }
        const int descriptor = pair.server.impl()->sockfd();
        if (unacknowledgedBytes(descriptor) > 0)
            resetOnClose(descriptor);
        ::shutdown(descriptor, SHUT_RDWR);
        if (!queueFull)
        {
            // The connection ends after the cap (its thread or the loop sees
            // the shutdown): by then the peer has acknowledged the FIN.
            const auto until = Clock::now() + 5s;
            while (unacknowledgedBytes(descriptor) > 0 && Clock::now() < until)
                std::this_thread::sleep_for(1ms);
            ASSERT_EQ(0, unacknowledgedBytes(descriptor));
            ASSERT_FALSE(resetArmed(descriptor));
        }
        EXPECT_FALSE(LingeringClose::worthWaiting(pair.server));
        std::shared_ptr<void> claims = std::make_shared<int>(0);
        LingeringClose::Terms terms{SendDeadline(descriptor, 120s), Clock::now() + 120s, 1, nullptr};
        EXPECT_FALSE(LingeringClose::start(m_loop, pair.server, std::move(terms), claims, m_budget));
        EXPECT_TRUE(claims) << "the caller closes it and lets go of its claims";
    }
}
} // namespace
