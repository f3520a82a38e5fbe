// The send time-out of a body: when the peer's reading (the end of the
// window it offers) moves it on and when it has passed, on a clock the test sets; and sends within
// it on a loopback socket whose peer reads steadily, slowly or not at all.
#include "netext/BodySend.h"
#include "netext/SendDeadline.h"

#include "loopback_pair.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <sys/socket.h>

namespace
{
using namespace std::chrono_literals;
using Clock = SendDeadline::Clock;

bool resetOnCloseIsSet(const Poco::Net::StreamSocket& socket)
{
    linger value{};
    socklen_t length = sizeof(value);
    return ::getsockopt(socket.impl()->sockfd(), SOL_SOCKET, SO_LINGER, &value, &length) == 0 && value.l_onoff == 1 &&
           value.l_linger == 0;
}
} // namespace

TEST(SendDeadline, AWindowEndMovedOnBuysTimeAtTheLeastRateUpToTheTimeOut)
{
    const Clock::time_point t0 = Clock::now();
    struct Step
    {
        std::chrono::milliseconds at;
        uint64_t windowEnd; // from the start of the connection
        std::chrono::milliseconds leftAfter;
    };
    // The first end is where the body starts. Each LEAST_RATE bytes the end
    // moves on move the deadline on by a second, never beyond the time-out
    // from now; an end that did not move on buys nothing.
    const uint64_t start = 1000000;
    const uint64_t second = SendDeadline::LEAST_RATE;
    const std::vector<Step> steps = {
        {0ms, start, 35000ms},
        {1000ms, start + 4 * second, 35000ms},     // a fast reader: at most the time-out ahead
        {20000ms, start + 4 * second, 16000ms},    // nothing new
        {20000ms, start + 4 * second - 10, 16000ms}, // a window drawn in buys nothing,
        {21000ms, start + 4 * second, 15000ms},      // nor the same room offered again
        {25000ms, start + 7 * second, 14000ms},    // 3 s bought, 5 s spent
        {25000ms, start + 7 * second + second / 2, 14500ms},
        {26000ms, start + 7 * second + second / 2 + 1, 13500ms},
        // A steady reader of the least rate keeps its deadline where it is,
        // however its window updates bunch up.
        {56000ms, start + 37 * second + second / 2 + 1, 13500ms},
    };
    SendDeadline deadline(-1, 35000ms, t0);
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.at.count());
        deadline.windowEndsAt(step.windowEnd, t0 + step.at);
        // Bytes the socket took count for nothing once the window does.
        deadline.took(100 * second, t0 + step.at);
        EXPECT_EQ(step.leftAfter, deadline.left(t0 + step.at));
        EXPECT_FALSE(deadline.passed(t0 + step.at));
    }
    EXPECT_FALSE(deadline.passed(t0 + 69499ms));
    EXPECT_TRUE(deadline.passed(t0 + 69500ms));
    EXPECT_EQ(0ms, deadline.left(t0 + 90000ms));
}

// A peer that stopped reading: room its kernel offers later (a queue packed
// tighter) buys only its worth at the least rate, not a new time-out; a
// slower reader than the least rate falls behind and is let go.
TEST(SendDeadline, RoomOfferedLateByAStoppedPeerBuysOnlyItsWorth)
{
    const Clock::time_point t0 = Clock::now();
    SendDeadline stopped(-1, 35000ms, t0);
    stopped.windowEndsAt(0, t0);
    stopped.windowEndsAt(8 << 20, t0 + 1000ms); // read fast, then stopped
    stopped.windowEndsAt((8 << 20) + 16384, t0 + 30000ms);
    stopped.windowEndsAt((8 << 20) + 20000, t0 + 34000ms);
    EXPECT_EQ(1000ms + 35000ms + 5000ms - 34000ms, stopped.left(t0 + 34000ms));

    SendDeadline slower(-1, 35000ms, t0);
    slower.windowEndsAt(0, t0);
    Clock::time_point at = t0;
    uint64_t windowEnd = 0;
    int steps = 0;
    for (; steps < 1000 && !slower.passed(at); ++steps)
    {
        at += 10000ms;
        windowEnd += 9 * SendDeadline::LEAST_RATE; // 90 % of the least rate
        slower.windowEndsAt(windowEnd, at);
    }
    EXPECT_GT(steps, 30);
    EXPECT_LT(steps, 1000);
}

TEST(SendDeadline, WithoutAWindowTheBytesTakenCount)
{
    const Clock::time_point t0 = Clock::now();
    SendDeadline deadline(-1, 30000ms, t0);
    deadline.took(10 * SendDeadline::LEAST_RATE, t0 + 20000ms);
    EXPECT_EQ(20000ms, deadline.left(t0 + 20000ms));
    EXPECT_FALSE(deadline.expired(t0 + 39999ms));
    EXPECT_TRUE(deadline.expired(t0 + 40000ms));
}

TEST(SendDeadline, WithoutATimeOutItNeverPasses)
{
    const Clock::time_point t0 = Clock::now();
    for (const auto timeout : {0ms, -5ms})
    {
        SendDeadline deadline(-1, timeout, t0);
        EXPECT_EQ(std::chrono::milliseconds::max(), deadline.left(t0 + 1000000s));
        EXPECT_FALSE(deadline.passed(t0 + 1000000s));
        EXPECT_FALSE(deadline.expired(t0 + 1000000s));
    }
}

TEST(SendDeadline, BodyTimeOutAndCheckIntervalFollowTheSocketsSendTimeOut)
{
    struct Case
    {
        std::chrono::milliseconds sendTimeout, body, interval;
    };
    const Case cases[] = {
        {30000ms, 35000ms, 2187ms}, {600ms, 700ms, 43ms}, {60ms, 70ms, 10ms}, {0ms, 0ms, 10ms},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.sendTimeout.count());
        EXPECT_EQ(c.body, SendDeadline::bodyTimeout(c.sendTimeout));
        EXPECT_EQ(c.interval, SendDeadline::checkInterval(SendDeadline::bodyTimeout(c.sendTimeout)));
    }
}

// What the rule rests on: the end of the window a loopback peer offers
// moves on by what it reads, and stays where it is once a peer that reads
// nothing has had its queue filled, however long the sender goes on trying.
TEST(SendDeadline, APeersWindowEndMovesOnAsItReadsAndStaysWhenItDoesNot)
{
    LoopbackPair pair(65536);
    const int descriptor = pair.server.impl()->sockfd();
    const auto fillAndSettle = [&] {
        const std::string block(1 << 20, 'w');
        for (int i = 0; i < 20 && sendNow(descriptor, block.data(), static_cast<int64_t>(block.size())) > 0; ++i)
        {
        }
        std::this_thread::sleep_for(300ms); // the room the peer's kernel makes by packing is offered
        return receiveWindowEnd(descriptor);
    };
    const std::optional<uint64_t> full = fillAndSettle();
    ASSERT_TRUE(full.has_value());
    // Nothing read: trying again and waiting move the end on by no more than
    // a little packing could.
    const std::optional<uint64_t> still = fillAndSettle();
    ASSERT_TRUE(still.has_value());
    EXPECT_LE(*still, *full + 16384) << "the window of a peer that reads nothing moved on";

    std::vector<char> buffer(256 * 1024);
    int64_t read = 0;
    pair.client.setBlocking(false);
    for (int i = 0; i < 100; ++i)
    {
        const int n = ::recv(pair.client.impl()->sockfd(), buffer.data(), buffer.size(), 0);
        if (n <= 0)
            break;
        read += n;
    }
    ASSERT_GT(read, 0);
    std::optional<uint64_t> after;
    for (int i = 0; i < 100; ++i)
    {
        after = receiveWindowEnd(descriptor);
        if (after && *after >= *still + static_cast<uint64_t>(read) / 2)
            break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(after.has_value());
    EXPECT_GE(*after, *still + static_cast<uint64_t>(read) / 2) << "read " << read << " bytes";
    EXPECT_FALSE(receiveWindowEnd(-1).has_value());
}

// A peer that read fast (its kernel's window grew to megabytes) and then
// stopped: the sender filling that window slowly, every byte acknowledged,
// buys no time. The deadline passes one time-out after the last read while
// the socket still takes bytes.
TEST(SendDeadline, FillingTheWindowOfAPeerThatStoppedReadingBuysNoTime)
{
    LoopbackPair pair;
    const int server = pair.server.impl()->sockfd();
    const int client = pair.client.impl()->sockfd();
    const std::string block(1 << 16, 'f');
    std::vector<char> buffer(1 << 20);
    int64_t read = 0;
    for (int i = 0; i < 100000 && read < (4 << 20); ++i)
    {
        sendNow(server, block.data(), static_cast<int64_t>(block.size()));
        const ssize_t n = ::recv(client, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0)
            read += n;
    }
    ASSERT_GE(read, 4 << 20);

    // Stopped reading: 4 KiB offered every 20 ms, far slower than the
    // window fills on loopback.
    constexpr auto TIMEOUT = 700ms;
    const auto stopped = Clock::now();
    SendDeadline deadline(server, TIMEOUT, stopped);
    int64_t takenAfterPassing = 0;
    auto passedAt = Clock::time_point::max();
    for (int i = 0; i < 150 && (passedAt == Clock::time_point::max() || takenAfterPassing == 0); ++i)
    {
        const int64_t taken = sendNow(server, block.data(), 4096);
        if (passedAt == Clock::time_point::max() && deadline.expired())
            passedAt = Clock::now();
        else if (passedAt != Clock::time_point::max())
            takenAfterPassing += taken;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(Clock::time_point::max(), passedAt) << "still within its time 3 s after the peer stopped reading";
    EXPECT_LT(passedAt - stopped, TIMEOUT + 500ms);
    EXPECT_GT(takenAfterPassing, 0) << "the window was full before the deadline passed: nothing shown";
}

TEST(BodySend, APeerThatReadsNothingIsLetGoAtTheTimeOutAndResetOnClose)
{
    // The socket's send time-out of 600 ms makes a body time-out of 700 ms.
    LoopbackPair pair(65536);
    pair.server.setSendTimeout(Poco::Timespan(0, 600000));
    const std::string block(1 << 20, 'b');
    const auto started = Clock::now();
    {
        BodySend body(pair.server);
        EXPECT_THROW(
            for (int i = 0; i < 64; ++i) body.send(block.data(), static_cast<int64_t>(block.size())),
            Poco::TimeoutException);
    }
    const auto took = Clock::now() - started;
    EXPECT_GE(took, 650ms);
    EXPECT_LT(took, 3000ms) << "the time-out is not kept";
    EXPECT_TRUE(resetOnCloseIsSet(pair.server)) << "what is queued would stay for a peer that does not read";
}

TEST(BodySend, ASlowSteadyReaderKeepsItsBodyGoingPastManyTimeOuts)
{
    // 16 KiB every 20 ms through a 64 KiB receive buffer, against a body
    // time-out of 700 ms (on loopback, whose segments are up to 64 KiB, the
    // receiver opens its window only once it has room for a large one, so
    // window updates come in bursts). The body lasts about four time-outs.
    LoopbackPair pair(65536);
    pair.server.setSendTimeout(Poco::Timespan(0, 600000));
    pair.server.setSendBufferSize(65536);
    const std::string block(2 * 1024 * 1024, 's');
    std::atomic<int64_t> taken{0};
    std::thread reader(
        [&] { readSteadily(pair.client, 16384, 20ms, 30s, static_cast<int64_t>(block.size()), taken); });
    const auto started = Clock::now();
    bool finished = false;
    try
    {
        BodySend body(pair.server);
        body.send(block.data(), static_cast<int64_t>(block.size()));
        finished = true;
    }
    catch (const Poco::Exception& e)
    {
        ADD_FAILURE() << "let go after " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count()
                      << " ms: " << e.displayText();
    }
    pair.client.shutdownReceive();
    reader.join();
    EXPECT_TRUE(finished);
    EXPECT_GT(Clock::now() - started, 2000ms) << "the reader was not slow enough to show anything";
}
