// The send time-out of a body: when the peer's reading (the end of the
// window it offers) moves it on and when it has passed, on a clock the test sets; and sends within
// it on a loopback socket whose peer reads steadily, slowly or not at all.
#include "netext/sending/BodySend.h"
#include "netext/deadlines/SendDeadline.h"

#include "loopback_pair.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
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

// A window that ends at the given byte of the connection, no room beyond
// what was acknowledged: the end alone counts.
OfferedWindow endingAt(uint64_t end)
{
    return OfferedWindow{end, 0};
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
        deadline.offered(endingAt(step.windowEnd), t0 + step.at);
        // Bytes the socket took count for nothing once the window does.
        deadline.took(100 * second, t0 + step.at);
        EXPECT_EQ(35000ms, deadline.silenceAllowed()) << "no room was ever offered: a small window";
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
    stopped.offered(endingAt(0), t0);
    stopped.offered(endingAt(8 << 20), t0 + 1000ms); // read fast, then stopped
    stopped.offered(endingAt((8 << 20) + 16384), t0 + 30000ms);
    stopped.offered(endingAt((8 << 20) + 20000), t0 + 34000ms);
    EXPECT_EQ(1000ms + 35000ms + 5000ms - 34000ms, stopped.left(t0 + 34000ms));

    SendDeadline slower(-1, 35000ms, t0);
    slower.offered(endingAt(0), t0);
    Clock::time_point at = t0;
    uint64_t windowEnd = 0;
    int steps = 0;
    for (; steps < 1000 && !slower.passed(at); ++steps)
    {
        at += 10000ms;
        windowEnd += 9 * SendDeadline::LEAST_RATE; // 90 % of the least rate
        slower.offered(endingAt(windowEnd), at);
    }
    EXPECT_GT(steps, 30);
    EXPECT_LT(steps, 1000);
}

namespace
{
// A receiver as Linux's kernel behaves towards a reader slower than the
// sender, as measured on loopback: its queue holds up to `capacity` bytes,
// announced at most `largestRoom` at once (the window widens while the
// queue fills, so the queue ends up to twice the most room seen); once the
// queue is full it announces new room only when `reopenAt` bytes of it are
// free (all of it for small buffers, whose threshold is a whole segment; a
// sixteenth for large ones). The sender fills whatever room is announced.
struct Receiver
{
    const char* what;
    uint64_t capacity, largestRoom, reopenAt;
    uint64_t fastStart; // bytes read at once before the steady reading
    // Once the reader stops, let go within this (the time-out, or more for a
    // small window whose first fill was larger); zero: a large window, kept
    // for longer than 40 s.
    std::chrono::milliseconds stoppedLetGoWithin;
    // The sender's segment: half the largest window the peer's kernel ever
    // offered, when that is less than two loopback segments (65,483 bytes).
    uint64_t segment;
    // The most room the sender sees at once, when less than largestRoom: it
    // looks only now and then, and may miss the widest window.
    uint64_t seenRoom = 0;
};

// Runs the receiver against a deadline of the usual body time-out for
// `seconds`, reading at `rate` bytes a second until `stopAt` (from the
// start), with the server looking as it does: at every fill (a send) and
// every check interval. Returns when the deadline passed, or nothing.
std::optional<std::chrono::milliseconds> letGoAfter(const Receiver& receiver, uint64_t rate,
                                                    std::chrono::milliseconds stopAt, std::chrono::seconds seconds)
{
    constexpr auto TIMEOUT = 35000ms;
    constexpr auto TICK = 100ms;
    const std::chrono::milliseconds interval = SendDeadline::checkInterval(TIMEOUT);
    const Clock::time_point t0 = Clock::now();
    uint64_t acked = 0;
    uint64_t queued = 0;
    uint64_t room = receiver.capacity;
    const uint64_t seenRoom = receiver.seenRoom > 0 ? receiver.seenRoom : receiver.largestRoom;
    const auto seen = [&](uint64_t announced) {
        return OfferedWindow{acked, std::min(announced, seenRoom), receiver.segment};
    };
    SendDeadline deadline(-1, TIMEOUT, t0);
    deadline.offered(seen(std::min(room, receiver.largestRoom)), t0);
    auto nextCheck = interval;
    for (std::chrono::milliseconds at = 0ms; at < seconds; at += TICK)
    {
        const Clock::time_point now = t0 + at;
        while (room > 0)
        {
            // The sender sees the room as it sends, then fills it, and
            // looks again after its last send: the window has shut.
            const uint64_t announced = std::min(room, receiver.largestRoom);
            deadline.offered(seen(announced), now);
            acked += announced;
            queued += announced;
            room -= announced;
            if (room == 0)
                deadline.offered(seen(0), now);
        }
        uint64_t read = at < stopAt ? rate * TICK.count() / 1000 : 0;
        if (receiver.fastStart > 0 && at < 1000ms)
            read = receiver.fastStart / 10;
        queued -= std::min(queued, read);
        const uint64_t free = receiver.capacity - queued;
        if (free >= receiver.reopenAt || (receiver.fastStart > 0 && at < 1000ms))
            room = free;
        if (at >= nextCheck)
        {
            nextCheck += interval;
            deadline.offered(seen(room), now);
            if (deadline.passed(now))
                return at;
        }
    }
    return std::nullopt;
}
} // namespace

// The silence allowed follows the window: a reader at the least rate is
// never let go whatever its buffer, though a large buffer reopens its window
// only minutes apart; a peer that stops reading is let go one time-out after
// its last read when its window is small, and within the silence its window
// allows otherwise.
TEST(SendDeadline, AReaderAtTheLeastRateIsNeverLetGoWhateverItsBuffer)
{
    const auto small = 40000ms;
    const Receiver receivers[] = {
        {"64 KiB buffer", 128000, 94826, 128000, 0, small, 47413},
        // The same buffer filled with TLS records or small segments
        // announces more of itself.
        {"64 KiB buffer, TLS records", 128000, 110606, 128000, 0, small, 55303},
        // Seen at most 79,560 bytes at once; the segment tells more.
        {"64 KiB buffer, TLS records, widest room unseen", 115000, 107570, 115000, 0, small, 53785, 79560},
        {"automatic buffer, not grown", 128000, 65536, 128000, 0, small, 32768},
        {"automatic buffer, not grown, TLS records", 128000, 104464, 128000, 0, small, 52232},
        // Windows of less than two loopback segments (65,483 bytes) that
        // queue twice as much and stay shut until nearly all of it is read:
        // 88 and 96 KiB buffers filled by small writes (44-49 s at the least
        // rate), 96 and 112 KiB ones that offer 131,070 bytes at most (48-57 s).
        {"88 KiB buffer, small writes", 177641, 89622, 177641, 0, 50000ms, 44811},
        {"96 KiB buffer, small writes", 193865, 97814, 193865, 0, 54000ms, 48907},
        {"96 KiB buffer", 194000, 131070, 194000, 0, 54000ms, 65483},
        {"112 KiB buffer", 227000, 131070, 227000, 0, 62000ms, 65483},
        {"128 KiB buffer", 262000, 166444, 262000, 0, 0ms, 65483},
        // A server that looked only while the window was partly filled.
        {"128 KiB buffer, widest room unseen", 259278, 192772, 259278, 0, 70000ms, 65483, 95000},
        {"160 KiB buffer, widest room unseen", 324813, 257284, 324813, 0, 87000ms, 65483, 95000},
        {"4 MiB buffer", 6418176, 6418176, 6418176 / 16, 0, 0ms, 65483},
        {"grown by a fast start", 33029120, 33029120, 33029120 / 16, 100000000, 0ms, 65483},
    };
    for (const Receiver& receiver : receivers)
    {
        SCOPED_TRACE(receiver.what);
        const std::optional<std::chrono::milliseconds> reader =
            letGoAfter(receiver, SendDeadline::LEAST_RATE, std::chrono::hours(1), 1200s);
        EXPECT_FALSE(reader.has_value()) << "a least-rate reader let go after " << reader->count() << " ms";

        // Stopped after 100 s of reading: let go one time-out (and a check
        // interval) after that when small, and the time its first fill takes
        // to read beyond 131,072 bytes; larger windows keep the peer for the
        // silence they allow (the lifetime cap ends it first).
        const std::optional<std::chrono::milliseconds> stopped =
            letGoAfter(receiver, SendDeadline::LEAST_RATE, 100000ms, 20000s);
        ASSERT_TRUE(stopped.has_value()) << "a peer that stopped reading was never let go";
        if (receiver.stoppedLetGoWithin.count() > 0)
        {
            EXPECT_LE(*stopped, 100000ms + receiver.stoppedLetGoWithin);
            EXPECT_GT(*stopped, 100000ms);
        }
        else
        {
            EXPECT_GT(*stopped, 100000ms + 40000ms);
        }
    }
}

// How long the window end of a peer may stand still: the time-out while its
// largest window (the most room seen at once, or twice the sender's segment)
// is small, and the time a least-rate reader takes to read what its first
// fill held beyond a small buffer's; the time it takes to read twice a
// larger window (and the time-out) beyond.
TEST(SendDeadline, TheSilenceAllowedFollowsTheLargestRoomOffered)
{
    struct Offer
    {
        uint64_t room, segment;
    };
    struct Case
    {
        std::vector<Offer> offers; // one after the other
        std::chrono::milliseconds silence;
    };
    const uint64_t small = SendDeadline::SMALL_WINDOW;
    const std::vector<Offer> readFast(50, Offer{94826, 47413}); // 4.7 MB through a 64 KiB buffer
    std::vector<Offer> readFastThenStopped = readFast;
    readFastThenStopped.push_back({0, 47413});
    const std::vector<Case> cases = {
        {{}, 35000ms},
        {{{65536, 32768}}, 35000ms},
        {{{small, 0}}, 35000ms},
        {{{small + 2, 0}}, 35000ms + 65537ms},
        {{{166444, 65483}, {0, 65483}, {5000, 65483}}, 35000ms + 83222ms}, // the largest counts, not the last
        {{{6418176, 65483}}, 35000ms + 3209088ms},
        // The segment is half the largest window the kernel was offered,
        // however briefly: a 64 KiB buffer with TLS records seen at less
        // than its widest stays small; a window seen at less than its widest
        // is not when its segment shows it.
        {{{79560, 53785}}, 35000ms},
        {{{small / 2, small / 2 + 1}}, 35000ms + 65537ms},
        // The first fill of a small window: no more than 131,072 bytes buys
        // nothing beyond the time-out; more (a 96 KiB buffer filled by small
        // writes, 196,000 bytes through a window of 98,000 at most) buys its
        // excess at the least rate; the fill of a peer that read megabytes
        // on the way buys nothing.
        {{{94826, 47413}, {33000, 47413}, {0, 47413}}, 35000ms},
        {{{98000, 48907}, {98000, 48907}, {0, 48907}}, 35000ms + 16232ms},
        {{{98000, 48907}, {0, 48907}, {98000, 48907}, {0, 48907}}, 35000ms}, // only the first fill counts
        {readFastThenStopped, 35000ms},
        {readFast, 35000ms},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.silence.count());
        const Clock::time_point t0 = Clock::now();
        SendDeadline deadline(-1, 35000ms, t0);
        uint64_t acked = 0;
        for (const Offer& offer : c.offers)
        {
            // Each room is filled before the next is offered.
            deadline.offered(OfferedWindow{acked, offer.room, offer.segment}, t0);
            acked += offer.room;
        }
        // Two seconds later the window is where it was, but for a few KB
        // that a queue packed tighter offers.
        const uint64_t segment = c.offers.empty() ? 0 : c.offers.back().segment;
        deadline.offered(OfferedWindow{acked, 4000, segment}, t0 + 1000ms);
        deadline.offered(OfferedWindow{acked + 4000, 0, segment}, t0 + 2000ms);
        EXPECT_EQ(c.silence, deadline.silenceAllowed());
    }

    // The same fill, its window shut only after more than five seconds: the
    // peer read on the way (a fast reader starved for a moment), and what
    // got through tells nothing of its queue.
    const Clock::time_point t0 = Clock::now();
    SendDeadline late(-1, 35000ms, t0);
    late.offered(OfferedWindow{0, 98000, 48907}, t0);
    late.offered(OfferedWindow{98000, 98000, 48907}, t0 + 4900ms);
    late.offered(OfferedWindow{196000, 0, 48907}, t0 + 5100ms);
    late.offered(OfferedWindow{196000, 0, 48907}, t0 + 9000ms);
    EXPECT_EQ(35000ms, late.silenceAllowed());
    // Shut in time, but open again within two seconds: a fast reader
    // starved for a moment.
    SendDeadline reopened(-1, 35000ms, t0);
    reopened.offered(OfferedWindow{0, 98000, 48907}, t0);
    reopened.offered(OfferedWindow{98000, 98000, 48907}, t0);
    reopened.offered(OfferedWindow{196000, 0, 48907}, t0);
    reopened.offered(OfferedWindow{196000, 48907, 48907}, t0 + 1500ms);
    reopened.offered(OfferedWindow{244907, 0, 48907}, t0 + 5000ms);
    EXPECT_EQ(35000ms, reopened.silenceAllowed());
}

TEST(SendDeadline, WithoutAWindowTheBytesTakenCount)
{
    const Clock::time_point t0 = Clock::now();
    SendDeadline deadline(-1, 30000ms, t0);
    deadline.took(10 * SendDeadline::LEAST_RATE, t0 + 20000ms);
    EXPECT_EQ(20000ms, deadline.left(t0 + 20000ms));
    EXPECT_NO_THROW(deadline.check(t0 + 39999ms));
    EXPECT_THROW(deadline.check(t0 + 40000ms), Poco::TimeoutException);
}

TEST(SendDeadline, WithoutATimeOutItNeverPasses)
{
    const Clock::time_point t0 = Clock::now();
    for (const auto timeout : {0ms, -5ms})
    {
        SendDeadline deadline(-1, timeout, t0);
        EXPECT_EQ(std::chrono::milliseconds::max(), deadline.left(t0 + 1000000s));
        EXPECT_FALSE(deadline.passed(t0 + 1000000s));
        deadline.offered(OfferedWindow{0, 1u << 30}, t0);
        EXPECT_EQ(timeout, deadline.silenceAllowed());
        EXPECT_NO_THROW(deadline.check(t0 + 1000000s));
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
        const std::optional<OfferedWindow> window = offeredWindow(descriptor);
        return window ? std::optional<uint64_t>(window->end()) : std::nullopt;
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
        const std::optional<OfferedWindow> window = offeredWindow(descriptor);
        after = window ? std::optional<uint64_t>(window->end()) : std::nullopt;
        if (after && *after >= *still + static_cast<uint64_t>(read) / 2)
            break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(after.has_value());
    EXPECT_GE(*after, *still + static_cast<uint64_t>(read) / 2) << "read " << read << " bytes";
    EXPECT_FALSE(offeredWindow(-1).has_value());
}

// A peer that read fast (its kernel's window grew to megabytes) and then
// stopped: the sender filling that window slowly, every byte acknowledged,
// buys no time beyond what the end of the window moved on (a little
// packing): the time left runs down while the socket takes far more.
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

    // Stopped reading: 16 KiB offered every 20 ms, far slower than the
    // window fills on loopback, and far more in all than the kernel may
    // widen the window of a peer that reads nothing (a loaded machine
    // widened it by 188 KiB within the second: 4 KiB a time left too
    // little taken to tell the two apart).
    constexpr auto TIMEOUT = 700ms;
    const auto stopped = Clock::now();
    SendDeadline deadline(server, TIMEOUT, stopped);
    const std::optional<OfferedWindow> first = offeredWindow(server);
    ASSERT_TRUE(first.has_value());
    const std::chrono::milliseconds leftAtStop = deadline.left(stopped);
    int64_t taken = 0;
    for (int i = 0; i < 50; ++i)
    {
        taken += sendNow(server, block.data(), 16384);
        deadline.look();
        std::this_thread::sleep_for(20ms);
    }
    const auto now = Clock::now();
    const std::optional<OfferedWindow> last = offeredWindow(server);
    ASSERT_TRUE(last.has_value());
    const uint64_t moved = last->end() - first->end();
    EXPECT_GT(static_cast<uint64_t>(taken), moved + 65536) << "the socket took too little to show anything";
    const auto gained = deadline.left(now) + (now - stopped) - leftAtStop;
    EXPECT_LE(gained, std::chrono::milliseconds(moved * 1000 / SendDeadline::LEAST_RATE + 1))
        << "bytes taken counted as reading (the end moved " << moved << " bytes, " << taken << " taken)";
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
