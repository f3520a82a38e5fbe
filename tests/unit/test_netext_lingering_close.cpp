// A connection that ends with bytes still queued, closed from the keep-alive
// loop: an ordinary close once the peer has taken everything (every byte and
// the end of the stream arrive), a reset once the peer has stopped taking
// them past the send deadline or the connection's lifetime has ended.
#include "loopback_pair.h"

#include "netext/KeepAliveLoop.h"
#include "netext/LingeringClose.h"
#include "netext/SendDeadline.h"
#include "netext/SocketEnd.h"
#include "netext/WorkerThreads.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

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
        auto lingering = std::make_shared<LingeringClose>(m_pair.server, SendDeadline(m_descriptor, sendTimeout),
                                                          lifetimeEnd, 1, [this] { m_ended = true; });
        m_pair.server = Poco::Net::StreamSocket();
        ASSERT_TRUE(m_loop.parkSending(lingering, lingering->checkInterval()));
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

    WorkerThreads m_pool{"test", {2, 1, 0, std::chrono::seconds(10)}};
    KeepAliveLoop m_loop{m_pool, 1, 10s};
    LoopbackPair m_pair{65536, 65536};
    int64_t m_written = 0;
    int m_descriptor = -1; // the server side's, open until it is closed from the loop
    std::atomic<bool> m_ended{false};
};

TEST_F(LingeringCloseTest, PeerThatTakesEverythingGetsEveryByteAndAnOrdinaryEnd)
{
    // A long deadline and lifetime: only the peer's reading can end it.
    linger(120s, Clock::now() + 120s);
    bool orderly = false;
    EXPECT_EQ(m_written, readToEnd(orderly));
    EXPECT_TRUE(orderly);
    // The loop sees the end acknowledged and closes; 5 s is far beyond a
    // turn however loaded the machine, and far below the deadline.
    EXPECT_TRUE(waitFor(m_ended, 5s));
    EXPECT_NE(TCP_CLOSE, tcpState(m_pair.client)) << "the server reset a peer that took everything";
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
        // The deadline is looked at every sixteenth of it, the lifetime at
        // least as often: 5 s leaves room for load.
        ASSERT_TRUE(waitFor(m_ended, 5s));
        const auto until = Clock::now() + 5s;
        while (tcpState(m_pair.client) != TCP_CLOSE && Clock::now() < until)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(TCP_CLOSE, tcpState(m_pair.client)) << "not reset";
    }
}

TEST_F(LingeringCloseTest, LifetimeCapsShutdownClosesItAtOnce)
{
    // Checked every 7.5 s (a sixteenth of 120 s); the lifetime ends first,
    // and the cap then shuts the socket down, as the connection tracker
    // does: the loop closes it on that wake-up, well before its next check.
    linger(120s, Clock::now() + 100ms);
    std::this_thread::sleep_for(200ms);
    resetOnClose(m_descriptor);
    ::shutdown(m_descriptor, SHUT_RDWR);
    // 5 s: far beyond a turn of the loop under load, short of the check.
    EXPECT_TRUE(waitFor(m_ended, 5s));
    const auto until = Clock::now() + 5s;
    while (tcpState(m_pair.client) != TCP_CLOSE && Clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(TCP_CLOSE, tcpState(m_pair.client)) << "not reset";
}
} // namespace
