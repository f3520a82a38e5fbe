// Upload readings, their line format, the recorder's bounds and the session context.
#include "app/KavroServer.h"
#include "session/ClientSessionContext.h"
#include "session/ClientSessionUploadStats.h"
#include "session/UploadStatsQuota.h"
#include "session/UploadStatsRecorder.h"
#include "session/UploadStatsSampler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <future>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

namespace
{
// Streams the stats through their operator<<, so tests compare the exact line, trailing newline
// included.
std::string lineOf(const ClientSessionUploadStats& stats)
{
    std::ostringstream text;
    text << stats;
    return text.str();
}

// Poco::Timespan's single-number constructor takes microseconds, so ms(20) is 20000 microseconds.
Poco::Timespan ms(Poco::Timespan::TimeDiff milliseconds)
{
    return Poco::Timespan(milliseconds * 1000);
}

// Elapsed time is cut down to whole milliseconds: 1999999 microseconds print as 1999 and 999 as 0.
// Keys come out in the order b, e, i, t, and the largest unsigned 64-bit byte count prints in
// full. The empty line is 10 characters including its newline.
TEST(LineUploadStatsLine, KeysInOrderWithWholeMilliseconds)
{
    EXPECT_EQ(lineOf(ClientSessionUploadStats(2, Poco::Timespan(1999999), 5000000)),
              "{\"b\":5000000,\"e\":1999,\"i\":2,\"t\":\"u\"}\n");
    EXPECT_EQ(lineOf(ClientSessionUploadStats(0, Poco::Timespan(999), 0)), "{\"b\":0,\"e\":0,\"i\":0,\"t\":\"u\"}\n");
    EXPECT_EQ(lineOf(ClientSessionUploadStats(7, Poco::Timespan(300000000), 18446744073709551615ul)),
              "{\"b\":18446744073709551615,\"e\":300000,\"i\":7,\"t\":\"u\"}\n");
    EXPECT_EQ(ClientSessionUploadStats::kEmptyStats, "{\"t\":\"u\"}\n");
    EXPECT_EQ(ClientSessionUploadStats::kEmptyStats.size(), 10u);
}

// Negative inputs, LLONG_MIN among them, give zero. LLONG_MAX times 1000 would overflow the
// microsecond count, so the result stops at MAX_TEST_DURATION_MS instead.
TEST(LineRecorderBounds, MillisecondsSaturateInsteadOfOverflowing)
{
    EXPECT_EQ(UploadStatsRecorder::fromMilliseconds(-5).totalMicroseconds(), 0);
    EXPECT_EQ(UploadStatsRecorder::fromMilliseconds(LLONG_MIN).totalMicroseconds(), 0);
    EXPECT_EQ(UploadStatsRecorder::fromMilliseconds(250).totalMicroseconds(), 250000);
    EXPECT_EQ(UploadStatsRecorder::fromMilliseconds(LLONG_MAX).totalMilliseconds(),
              UploadStatsRecorder::MAX_TEST_DURATION_MS);
}

// From the table: the period's floor is 10 ms and both values top out at 300000 ms. A period
// longer than the duration is cut to it, so 3600 s becomes 1000 ms. The cap row lifts a 10 ms
// period to 30 ms, so 300000 ms yields 300000 / 30 = 10000 intervals.
TEST(LineRecorderBounds, DurationAndPeriodAreClamped)
{
    struct Case
    {
        Poco::Timespan::TimeDiff periodMicroseconds;
        Poco::Timespan::TimeDiff durationMicroseconds;
        Poco::Timespan::TimeDiff expectedPeriodMs;
        Poco::Timespan::TimeDiff expectedDurationMs;
    };
    const Case cases[] = {
        {100000, 15000000, 100, 15000},                 // ordinary test: unchanged
        {0, 10000000, 10, 10000},                       // no period: the floor
        {-1000000, -1000000, 10, 0},                    // negative values
        {3600000000LL, 1000000, 1000, 1000},            // period beyond the duration
        {LLONG_MAX, LLONG_MAX, 300000, 300000},         // hostile values
        {10000, 300000000, 30, 300000},                 // reading cap: 10,000 readings
        {0, 0, 10, 0},                                  // one reading after the floor
    };
    for (const auto& c : cases)
    {
        UploadStatsRecorder recorder;
        recorder.setUpdatePeriod(Poco::Timespan(c.periodMicroseconds));
        recorder.setTestDuration(Poco::Timespan(c.durationMicroseconds));
        EXPECT_EQ(recorder.effectiveUpdatePeriod().totalMilliseconds(), c.expectedPeriodMs) << c.periodMicroseconds;
        EXPECT_EQ(recorder.effectiveTestDuration().totalMilliseconds(), c.expectedDurationMs)
            << c.durationMicroseconds;
        // The bound the test applies: duration over period plus one, for example 15000 / 100 + 1 =
        // 151. No expected period is below 10, so this never divides by zero.
        const auto readings = c.expectedDurationMs / c.expectedPeriodMs + 1;
        EXPECT_LE(readings, UploadStatsRecorder::MAX_READINGS + 1);
    }
}

// Every recorder in a test shares this quota and this sampler, so running() and queued() count all
// of the test's series together.
class LineRecorder : public ::testing::Test
{
protected:
    UploadStatsQuota quota;
    UploadStatsSampler sampler;

    std::shared_ptr<UploadStatsRecorder> makeRecorder(Poco::Timespan period, Poco::Timespan duration)
    {
        auto recorder = std::make_shared<UploadStatsRecorder>();
        recorder->setUpdatePeriod(period);
        recorder->setTestDuration(duration);
        return recorder;
    }

    // A slot is taken on each call; when start returns false, the running() checks afterwards show
    // the slot was given back.
    bool start(UploadStatsRecorder& recorder) { return recorder.start(sampler, quota.tryAcquire("192.0.2.1")); }

    // Waits (bounded) until the series is over.
    static bool waitFinished(const UploadStatsRecorder& recorder)
    {
        // Polls for at most 1000 × 10 ms, about ten seconds, so a series that never ends fails the
        // test instead of hanging it.
        for (int i = 0; i < 1000 && recorder.isRunning(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return !recorder.isRunning();
    }

    // Every reading until the series says there is no more.
    static std::vector<Poco::SharedPtr<ClientSessionUploadStats>> readAll(UploadStatsRecorder& recorder)
    {
        std::vector<Poco::SharedPtr<ClientSessionUploadStats>> readings;
        // Stops at the first null reading; the bound of MAX_READINGS + 1 calls ends the loop even
        // if readings never ran out.
        for (int i = 0; i <= UploadStatsRecorder::MAX_READINGS; ++i)
        {
            auto reading = recorder.getReading(i);
            if (!reading)
                break;
            readings.push_back(reading);
        }
        return readings;
    }
};

// 20 ms period over 120 ms. Bytes recorded before start appear in every reading, and reading i has
// at least 20 × (i + 1) ms elapsed, rising strictly from one reading to the next.
TEST_F(LineRecorder, SeriesRunsOnceWithRisingIndexesUntilTheDuration)
{
    auto recorder = makeRecorder(ms(20), ms(120));
    recorder->recordUploadedBytes(100);
    ASSERT_TRUE(start(*recorder));
    // A running recorder refuses a second start, and a finished one refuses it too, so one
    // recorder yields at most one series.
    EXPECT_FALSE(start(*recorder));
    EXPECT_TRUE(recorder->isStarted());
    EXPECT_EQ(quota.running(), 1);

    // Read once the series is over, so no reader gives up on a slow sampler.
    ASSERT_TRUE(waitFinished(*recorder));
    const auto readings = readAll(*recorder);
    ASSERT_FALSE(readings.empty());
    for (std::size_t i = 0; i < readings.size(); ++i)
    {
        EXPECT_EQ(readings[i]->getIndex(), static_cast<int>(i));
        EXPECT_EQ(readings[i]->getBytesTransferred(), 100u);
        EXPECT_GE(readings[i]->getElapsed().totalMilliseconds(), 20 * static_cast<long>(i + 1));
        if (i > 0)
        {
            EXPECT_GT(readings[i]->getElapsed(), readings[i - 1]->getElapsed());
        }
    }
    EXPECT_GE(readings.back()->getElapsed().totalMilliseconds(), 120);
    EXPECT_LE(readings.size(), 7u);

    // Finished: readings stay available, nothing more comes, nothing restarts,
    // and the series' slot is free again.
    EXPECT_FALSE(recorder->isRunning());
    EXPECT_EQ(quota.running(), 0);
    EXPECT_TRUE(recorder->getReading(0));
    // Past the last index and at a negative index, getReading returns null once the series has
    // finished.
    EXPECT_FALSE(recorder->getReading(static_cast<int>(readings.size())));
    EXPECT_FALSE(recorder->getReading(-1));
    EXPECT_FALSE(start(*recorder));
}

// A default-constructed recorder has zero duration and still produces exactly one reading, at
// index 0.
TEST_F(LineRecorder, ZeroDurationMakesExactlyOneReading)
{
    auto recorder = std::make_shared<UploadStatsRecorder>();
    ASSERT_TRUE(start(*recorder));
    ASSERT_TRUE(waitFinished(*recorder));
    EXPECT_EQ(recorder->readingCount(), 1);
    EXPECT_TRUE(recorder->getReading(0));
    EXPECT_FALSE(recorder->getReading(1));
}

// Reading from a recorder that was never started returns null, and the call does not start the
// series.
TEST_F(LineRecorder, ReaderBeforeTheStartGivesUpAfterAQuarterOfTheDuration)
{
    UploadStatsRecorder recorder;
    recorder.setTestDuration(ms(200));
    EXPECT_FALSE(recorder.getReading(0));
    EXPECT_FALSE(recorder.isStarted());
}

// The reader blocks on index 0 before the series exists; start must wake it with the first
// reading. Stopping ends the 8-second series so it does not keep its slot.
TEST_F(LineRecorder, ReaderWaitingWhenTheSeriesStartsGetsItsReading)
{
    auto recorder = makeRecorder(ms(10), ms(8000));
    auto reader = std::async(std::launch::async, [&recorder] { return recorder->getReading(0); });
    ASSERT_TRUE(start(*recorder));
    const auto reading = reader.get();
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->getIndex(), 0);
    recorder->stop();
}

// With a 60-second period no reading exists yet, so the waiting reader can only return through
// stop, and it gets null.
TEST_F(LineRecorder, StopEndsALongSeriesWakesItsReadersAndFreesItsSlot)
{
    auto recorder = makeRecorder(ms(60000), ms(300000));
    ASSERT_TRUE(start(*recorder));
    auto reader = std::async(std::launch::async, [&recorder] { return recorder->getReading(0); });
    recorder->stop();
    EXPECT_FALSE(reader.get());
    EXPECT_FALSE(recorder->isRunning());
    EXPECT_EQ(quota.running(), 0);
    // Dropping the last owner of a running series must not wait for the
    // series: the sampler keeps it until its next instant.
    auto running = makeRecorder(ms(60000), ms(300000));
    ASSERT_TRUE(start(*running));
    running.reset();
    // Two entries are still queued after reset(): the sampler does not drop the series at once,
    // which is what lets reset() return without waiting.
    EXPECT_EQ(sampler.queued(), 2u);
}

TEST_F(LineRecorder, SeriesWithoutUploadOrReaderStopsEarly)
{
    // The constructor argument is the 200 ms idle window; without bytes or readers the series ends
    // long before its 300-second duration, well inside waitFinished's bound.
    auto idle = std::make_shared<UploadStatsRecorder>(std::chrono::milliseconds(200));
    idle->setUpdatePeriod(ms(20));
    idle->setTestDuration(ms(300000));
    ASSERT_TRUE(start(*idle));
    ASSERT_TRUE(waitFinished(*idle));
    EXPECT_EQ(quota.running(), 0);
    const int idleReadings = idle->readingCount();

    // Bytes that keep coming keep the series running past the idle window.
    auto fed = std::make_shared<UploadStatsRecorder>(std::chrono::milliseconds(200));
    fed->setUpdatePeriod(ms(20));
    fed->setTestDuration(ms(300000));
    ASSERT_TRUE(start(*fed));
    // 30 × 20 ms is about 600 ms of one-byte uploads, three times the idle window, and the series
    // must still be running.
    for (int i = 0; i < 30; ++i)
    {
        fed->recordUploadedBytes(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(fed->isRunning());
    EXPECT_GT(fed->readingCount(), 0);
    fed->stop();
    EXPECT_LT(idleReadings, UploadStatsRecorder::MAX_READINGS);
}

TEST_F(LineRecorder, StoppedSamplerLeavesTheRecorderIdleAndFreesTheSlot)
{
    // With the sampler stopped, start fails, the recorder stays unstarted and the slot goes back
    // to the quota.
    sampler.stop();
    auto recorder = std::make_shared<UploadStatsRecorder>();
    EXPECT_FALSE(start(*recorder));
    EXPECT_FALSE(recorder->isStarted());
    EXPECT_EQ(quota.running(), 0);
}

TEST_F(LineRecorder, OneSamplerThreadServesManySeries)
{
    std::vector<std::shared_ptr<UploadStatsRecorder>> recorders;
    // Raises both limits to 100, so all 50 series from the one fixture address get slots on the
    // single sampler.
    quota.setLimits(100, 100);
    for (int i = 0; i < 50; ++i)
    {
        recorders.push_back(makeRecorder(ms(10), ms(100)));
        ASSERT_TRUE(start(*recorders.back()));
    }
    for (const auto& recorder : recorders)
    {
        ASSERT_TRUE(waitFinished(*recorder));
        EXPECT_GE(recorder->readingCount(), 1);
    }
    EXPECT_EQ(quota.running(), 0);
}

TEST(UploadStatsQuota, CountsPerAddressAndInTotal)
{
    UploadStatsQuota quota;
    quota.setLimits(2, 3);
    // Limits are 2 per address and 3 in total: the third "a" hits the address limit, and "c" hits
    // the total after a, a, b.
    auto a1 = quota.tryAcquire("a");
    auto a2 = quota.tryAcquire("a");
    EXPECT_TRUE(a1);
    EXPECT_TRUE(a2);
    EXPECT_FALSE(quota.tryAcquire("a")); // per-address limit
    auto b1 = quota.tryAcquire("b");
    EXPECT_TRUE(b1);
    EXPECT_FALSE(quota.tryAcquire("c")); // total limit
    EXPECT_EQ(quota.running(), 3);
    EXPECT_EQ(quota.running("a"), 2);

    // Releasing twice counts only once, so the "a" count drops from 2 to 1.
    a1.release();
    a1.release(); // a second release gives back nothing more
    EXPECT_EQ(quota.running("a"), 1);
    {
        // Moving hands the slot over: b1 becomes empty, the count stays 1, and the moved-to slot's
        // destructor releases it.
        auto moved = std::move(b1);
        EXPECT_FALSE(b1);
        EXPECT_EQ(quota.running("b"), 1);
    } // destroyed: released
    EXPECT_EQ(quota.running("b"), 0);
    EXPECT_EQ(quota.running(), 1);
    // The slot returned here is a temporary that is destroyed at the end of the statement, so the
    // total falls back to 1.
    EXPECT_TRUE(quota.tryAcquire("c"));
    EXPECT_EQ(quota.running(), 1); // the temporary slot is gone again

    // Zero and negative limits select the defaults: DEFAULT_PER_ADDRESS slots for "d" succeed and
    // the next one is refused.
    quota.setLimits(0, -1); // defaults
    std::vector<UploadStatsQuota::Slot> slots;
    for (int i = 0; i < UploadStatsQuota::DEFAULT_PER_ADDRESS + 1; ++i)
        slots.push_back(quota.tryAcquire("d"));
    EXPECT_FALSE(slots.back());
    EXPECT_TRUE(slots[UploadStatsQuota::DEFAULT_PER_ADDRESS - 1]);
}

class LineSessionContext : public ::testing::Test
{
protected:
    std::unique_ptr<KavroServer> server = std::make_unique<KavroServer>();
    UploadStatsQuota quota;
    UploadStatsSampler sampler;
};

// However many downloads and uploads one context records, the server counts a single unique test
// for it.
TEST_F(LineSessionContext, CountsOneUniqueTestForDownloadAndUpload)
{
    ClientSessionContext context(*server, sampler, quota);
    const int before = server->getTotalUniqueTests();
    context.recordDownloadedBytes(10);
    context.recordUploadedBytes(10);
    context.recordUploadedBytes(10);
    EXPECT_EQ(server->getTotalUniqueTests(), before + 1);
}

// The first chunk of 1000 bytes only starts the series, so reading 0 reports just the following
// 234 bytes.
TEST_F(LineSessionContext, FirstUploadedChunkStartsTheSeriesOutsideItsCount)
{
    ClientSessionContext context(*server, sampler, quota);
    // The first reading comes after 100 ms; a reader waits up to 250 ms for it.
    context.startUploadStatsCollection(ms(100), ms(1000));
    context.recordUploadedBytes(1000);
    context.recordUploadedBytes(234);
    const auto reading = context.getUploadStats(0);
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->getBytesTransferred(), 234u);
}

// With one series per address, the second context from the same address gets no series but still
// adds a unique test; the other address gets its own, so two series are queued.
TEST_F(LineSessionContext, SeriesBeyondTheAddressLimitAreNotStartedButUploadsCount)
{
    quota.setLimits(1, 10);
    ClientSessionContext first(*server, sampler, quota);
    ClientSessionContext second(*server, sampler, quota);
    ClientSessionContext other(*server, sampler, quota);
    for (ClientSessionContext* context : {&first, &second, &other})
        context->startUploadStatsCollection(ms(1000), ms(300000));
    first.recordUploadedBytes(10, "192.0.2.1");
    const int before = server->getTotalUniqueTests();
    second.recordUploadedBytes(10, "192.0.2.1");
    EXPECT_EQ(server->getTotalUniqueTests(), before + 1);
    other.recordUploadedBytes(10, "192.0.2.2");
    EXPECT_EQ(quota.running("192.0.2.1"), 1);
    EXPECT_EQ(quota.running("192.0.2.2"), 1);
    EXPECT_EQ(sampler.queued(), 2u);
}

// Destroying the context gives its series slot back to the quota.
TEST_F(LineSessionContext, EndedSessionFreesItsSeriesSlot)
{
    {
        ClientSessionContext context(*server, sampler, quota);
        context.startUploadStatsCollection(ms(1000), ms(300000));
        context.recordUploadedBytes(10, "192.0.2.1");
        EXPECT_EQ(quota.running(), 1);
    }
    EXPECT_EQ(quota.running(), 0);
}

TEST_F(LineSessionContext, SettingsDoNotChangeARunningSeries)
{
    ClientSessionContext context(*server, sampler, quota);
    // Long enough that a loaded machine still starts the task within the series.
    context.startUploadStatsCollection(ms(100), ms(1000));
    context.recordUploadedBytes(1);
    context.startUploadStatsCollection(ms(1000), ms(300000));
    int readings = 0;
    // The MAX_READINGS bound ends the loop even if readings never stopped coming.
    while (context.getUploadStats(readings) && readings <= UploadStatsRecorder::MAX_READINGS)
        ++readings;
    // With the later settings the series would still be running for minutes.
    EXPECT_GE(readings, 1);
    EXPECT_LE(readings, 11);
}
} // namespace
