// The server's bound on lingering closes takes room from the closes whose
// clients take nothing, never from one that is reading: the pure choice,
// and the budget that acts on it.
#include "loopback_pair.h"

#include "netext/loop/LingerBudget.h"
#include "netext/loop/LingerVictims.h"
#include "netext/shared/SocketEnd.h"
#include "netext/deadlines/SendDeadline.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each case lists the held closes (victims index into this list), the count and byte bounds, and
// the newcomer's bytes. A victim list means room once those closes end; an empty list means room
// at once; nullopt means no room.
TEST(LingerVictims, RoomComesFromTheClosesLongestWithoutProgressNeverFromAReader)
{
    const Clock::time_point now = Clock::now();
    // Every age is counted back from the same now that lingerVictims gets, so whether a close is
    // stalled does not depend on how long the test takes.
    const auto ago = [now](std::chrono::milliseconds age) { return now - age; };
    // Stalled: taken nothing for LINGER_STALLED or longer; reading: less.
    const LingerHolding idleOld{0, ago(20s)};
    const LingerHolding idleNew{0, ago(3s)};
    const LingerHolding stuckOld{400, ago(30s)};
    const LingerHolding stuckNew{300, ago(5s)};
    const LingerHolding reading{500, ago(100ms)};
    // Holds nothing, but took bytes only 500 ms ago, so it counts as reading and is never ended,
    // as the "only readers" case checks.
    const LingerHolding justTaken{0, ago(500ms)};
    struct Case
    {
        const char* name;
        std::vector<LingerHolding> held;
        std::size_t maxCount;
        int64_t maxBytes;
        int64_t bytes;
        std::optional<std::vector<std::size_t>> victims;
    };
    // Worked example, "bytes short": held 300+500+400+0 = 1200, and 1200+500 exceeds 1300 by 400.
    // stuckOld (index 2, 400 bytes, 30 s) frees exactly that. In "as many as it takes", 700 must
    // go: stuckOld's 400, then stuckNew's 300, giving {2, 0}.
    const std::vector<Case> cases = {
        {"room left", {stuckOld, reading}, 3, 1000, 100, std::vector<std::size_t>{}},
        {"count full: holding nothing goes before bytes, oldest first",
         {stuckOld, idleNew, reading, idleOld}, 4, 10000, 0, std::vector<std::size_t>{3}},
        {"count full: bytes go when nobody holds nothing", {reading, stuckNew, stuckOld}, 3, 10000, 0,
         std::vector<std::size_t>{2}},
        {"bytes short: stalled bytes longest without progress first", {stuckNew, reading, stuckOld, idleOld}, 10,
         1300, 500, std::vector<std::size_t>{2}},
        {"bytes short: as many as it takes", {stuckNew, reading, stuckOld}, 10, 1200, 700,
         std::vector<std::size_t>{2, 0}},
        {"bytes and count short: the bytes' victim frees the count too", {stuckOld, reading, idleOld}, 3, 1000, 300,
         std::vector<std::size_t>{0}},
        {"only readers and a client that just took everything: no room", {reading, justTaken}, 2, 10000, 0,
         std::nullopt},
        {"stalled bytes too few for the newcomer: none ends", {stuckNew, reading}, 10, 800, 400, std::nullopt},
        {"a newcomer larger than the whole bound", {}, 10, 800, 900, std::nullopt},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The expected value comes first, so a failure prints the case's list against the one
        // computed.
        EXPECT_EQ(c.victims, lingerVictims(c.held, c.maxCount, c.maxBytes, c.bytes, now));
    }
}

// What the budget counts: closes, bytes.
using Held = std::pair<std::size_t, int64_t>;

// Puts count and bytes together so one EXPECT_EQ checks both.
Held held(const LingerBudget& budget)
{
    return {budget.count(), budget.bytes()};
}

TEST(LingerBudget, FullBudgetEndsTheStalledSharesAndCountsTheNewcomerInstead)
{
    LingerBudget budget{3, 1000};
    const Clock::time_point start = Clock::now();
    // After these three takes the budget holds 3 closes and 900 bytes, full by count.
    std::optional<LingerBudget::Share> stuck = budget.take(600, -1, start);
    std::optional<LingerBudget::Share> reader = budget.take(300, -1, start);
    std::optional<LingerBudget::Share> idle = budget.take(0, -1, start);
    ASSERT_TRUE(stuck && reader && idle);
    // The reader takes bytes on the way; the others nothing.
    const Clock::time_point later = start + 5s;
    // The reader reports 100 bytes left and progress 10 ms before later, so it is not stalled; the
    // bytes become 600+100+0 = 700.
    EXPECT_TRUE(reader->update(100, true, later - 10ms));
    EXPECT_EQ(700, budget.bytes());
    // Full by count: the close holding nothing makes room.
    std::optional<LingerBudget::Share> first = budget.take(0, -1, later);
    ASSERT_TRUE(first);
    EXPECT_FALSE(idle->update(0, false, later)) << "ended to make room";
    EXPECT_EQ(3u, held(budget).first);
    // Short of bytes: the stalled one goes, never the reader.
    std::optional<LingerBudget::Share> second = budget.take(800, -1, later);
    ASSERT_TRUE(second);
    EXPECT_FALSE(stuck->update(600, false, later));
    EXPECT_TRUE(reader->update(100, false, later));
    EXPECT_EQ(Held(3, 900), held(budget));
    // Nobody stalled: no room.
    EXPECT_FALSE(budget.take(0, -1, later));
    // Ended shares are not given back twice.
    stuck.reset();
    idle.reset();
    EXPECT_EQ(Held(3, 900), held(budget));
    // Only the reader's share is still live; ending it frees 1 close and its 100 bytes.
    reader.reset();
    EXPECT_EQ(Held(2, 800), held(budget));
}

// Reads the kernel's TCP state; if getsockopt fails, the zeroed info gives state 0.
int tcpState(int descriptor)
{
    tcp_info info{};
    socklen_t length = sizeof(info);
    ::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &length);
    return info.tcpi_state;
}

bool waitForState(int descriptor, int state)
{
    const auto until = Clock::now() + 5s;
    // Polls every 10 ms for up to 5 s, then checks once more so a state reached at the deadline
    // still counts.
    while (tcpState(descriptor) != state && Clock::now() < until)
        std::this_thread::sleep_for(10ms);
    return tcpState(descriptor) == state;
}

TEST(LingerBudget, EndedCloseWithBytesQueuedIsResetAtOnceAndOneHoldingNothingShutForReading)
{
    // Each server side shut for writing, as a lingering close is; the
    // descriptors stay open, as the loop still holds them.
    LoopbackPair stuck(65536, 65536);
    LoopbackPair idle(65536, 65536);
    const std::string block = patternedBytes(16384);
    int64_t queued = 0;
    // Sends until the socket takes nothing more, at most 1000 blocks, so bytes stay queued
    // unacknowledged.
    for (int i = 0; i < 1000; ++i)
    {
        const int64_t n = sendNow(stuck.server.impl()->sockfd(), block.data(), static_cast<int64_t>(block.size()));
        if (n <= 0)
            break;
        queued += n;
    }
    ASSERT_GT(queued, 0);
    const int stuckDescriptor = stuck.server.impl()->sockfd();
    const int idleDescriptor = idle.server.impl()->sockfd();
    ::shutdown(stuckDescriptor, SHUT_WR);
    ::shutdown(idleDescriptor, SHUT_WR);
    // 64 MiB is far above what is queued, so only the count of 2 forces a victim.
    LingerBudget budget{2, 64LL * 1024 * 1024};
    const Clock::time_point start = Clock::now();
    // Given its descriptor and unacknowledged bytes, so the budget can act on the socket when it
    // ends this share.
    std::optional<LingerBudget::Share> stuckShare = budget.take(unacknowledgedBytes(stuckDescriptor),
                                                                stuckDescriptor, start);
    std::optional<LingerBudget::Share> idleShare = budget.take(0, idleDescriptor, start);
    ASSERT_TRUE(stuckShare && idleShare);

    // Five seconds on, neither close has made progress; the one holding nothing goes first, and
    // the one with bytes goes on the second take.
    std::optional<LingerBudget::Share> first = budget.take(1000, -1, start + 5s);
    ASSERT_TRUE(first);
    EXPECT_TRUE(peerClosed(idleDescriptor)) << "shut for reading: its loop is woken to close it";
    EXPECT_NE(TCP_CLOSE, tcpState(idleDescriptor)) << "closed in order, by its loop";
    EXPECT_FALSE(resetArmed(idleDescriptor));
    std::optional<LingerBudget::Share> second = budget.take(1000, -1, start + 5s);
    ASSERT_TRUE(second);
    EXPECT_TRUE(tcpClosed(stuckDescriptor)) << "what it queued is dropped now";
    EXPECT_TRUE(resetArmed(stuckDescriptor)) << "its close writes nothing more";
    EXPECT_TRUE(waitForState(stuck.client.impl()->sockfd(), TCP_CLOSE)) << "its client is reset";
    // Both shares were ended to make room, so each update reports false.
    EXPECT_FALSE(stuckShare->update(0, false) || idleShare->update(0, false));
}
} // namespace
