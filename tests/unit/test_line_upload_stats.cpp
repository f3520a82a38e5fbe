// Upload readings, their line format, the recorder's bounds and the session context.
#include "app/KavroServer.h"
#include "line/ClientSessionContext.h"
#include "line/ClientSessionUploadStats.h"
#include "line/UploadStatsRecorder.h"

#include <Poco/Event.h>
#include <Poco/Exception.h>
#include <Poco/Runnable.h>
#include <Poco/ThreadPool.h>
#include <gtest/gtest.h>

#include <climits>
#include <future>
#include <memory>
#include <sstream>
#include <vector>

namespace
{
std::string lineOf(const ClientSessionUploadStats& stats)
{
    std::ostringstream text;
    text << stats;
    return text.str();
}

Poco::Timespan ms(Poco::Timespan::TimeDiff milliseconds)
{
    return Poco::Timespan(milliseconds * 1000);
}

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

TEST(LineRecorderBounds, MillisecondsSaturateInsteadOfOverflowing)
{
    EXPECT_EQ(UploadStatsRecorder::fromMilliseconds(-5).totalMicroseconds(), 0);
    EXPECT_EQ(UploadStatsRecorder::fromMilliseconds(LLONG_MIN).totalMicroseconds(), 0);
    EXPECT_EQ(UploadStatsRecorder::fromMilliseconds(250).totalMicroseconds(), 250000);
    EXPECT_EQ(UploadStatsRecorder::fromMilliseconds(LLONG_MAX).totalMilliseconds(),
              UploadStatsRecorder::MAX_TEST_DURATION_MS);
}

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
        const auto readings = c.expectedDurationMs / c.expectedPeriodMs + 1;
        EXPECT_LE(readings, UploadStatsRecorder::MAX_READINGS + 1);
    }
}

class LineRecorder : public ::testing::Test
{
protected:
    Poco::ThreadPool pool{1, 4, 60};
    ~LineRecorder() override { pool.joinAll(); }

    // Every reading until the series says there is no more.
    static std::vector<Poco::SharedPtr<ClientSessionUploadStats>> readAll(UploadStatsRecorder& recorder)
    {
        std::vector<Poco::SharedPtr<ClientSessionUploadStats>> readings;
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

TEST_F(LineRecorder, SeriesRunsOnceWithRisingIndexesUntilTheDuration)
{
    UploadStatsRecorder recorder;
    recorder.setUpdatePeriod(ms(20));
    recorder.setTestDuration(ms(120));
    recorder.recordUploadedBytes(100);
    ASSERT_TRUE(recorder.start(pool));
    EXPECT_FALSE(recorder.start(pool));
    EXPECT_TRUE(recorder.isStarted());

    // Read once the series is over, so no reader gives up on a slow sampler.
    pool.joinAll();
    const auto readings = readAll(recorder);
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

    // Finished: readings stay available, nothing more comes, nothing restarts.
    EXPECT_FALSE(recorder.isRunning());
    EXPECT_TRUE(recorder.getReading(0));
    EXPECT_FALSE(recorder.getReading(static_cast<int>(readings.size())));
    EXPECT_FALSE(recorder.getReading(-1));
    EXPECT_FALSE(recorder.start(pool));
}

TEST_F(LineRecorder, ZeroDurationMakesExactlyOneReading)
{
    UploadStatsRecorder recorder;
    ASSERT_TRUE(recorder.start(pool));
    pool.joinAll();
    EXPECT_EQ(recorder.readingCount(), 1);
    EXPECT_TRUE(recorder.getReading(0));
    EXPECT_FALSE(recorder.getReading(1));
}

TEST_F(LineRecorder, ReaderBeforeTheStartGivesUpAfterAQuarterOfTheDuration)
{
    UploadStatsRecorder recorder;
    recorder.setTestDuration(ms(200));
    EXPECT_FALSE(recorder.getReading(0));
    EXPECT_FALSE(recorder.isStarted());
}

TEST_F(LineRecorder, ReaderWaitingWhenTheSeriesStartsGetsItsReading)
{
    UploadStatsRecorder recorder;
    recorder.setUpdatePeriod(ms(10));
    recorder.setTestDuration(ms(8000));
    auto reader = std::async(std::launch::async, [&recorder] { return recorder.getReading(0); });
    ASSERT_TRUE(recorder.start(pool));
    const auto reading = reader.get();
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->getIndex(), 0);
    recorder.stop();
}

TEST_F(LineRecorder, StopEndsALongSeriesAndWakesItsReaders)
{
    auto recorder = std::make_unique<UploadStatsRecorder>();
    recorder->setUpdatePeriod(ms(60000));
    recorder->setTestDuration(ms(300000));
    ASSERT_TRUE(recorder->start(pool));
    auto reader = std::async(std::launch::async, [&recorder] { return recorder->getReading(0); });
    recorder->stop();
    EXPECT_FALSE(reader.get());
    EXPECT_FALSE(recorder->isRunning());
    // Destroying a recorder whose series runs must not wait for the series.
    auto running = std::make_unique<UploadStatsRecorder>();
    running->setUpdatePeriod(ms(60000));
    running->setTestDuration(ms(300000));
    ASSERT_TRUE(running->start(pool));
    running.reset();
    pool.joinAll();
}

// Occupies one pool thread until released.
class Blocker : public Poco::Runnable
{
public:
    void run() override { release.wait(); }
    Poco::Event release;
};

TEST(LineRecorderPool, FullPoolLeavesTheRecorderIdleForALaterStart)
{
    Poco::ThreadPool pool(1, 1, 60);
    Blocker blocker;
    pool.start(blocker);
    UploadStatsRecorder recorder;
    EXPECT_THROW(recorder.start(pool), Poco::NoThreadAvailableException);
    EXPECT_FALSE(recorder.isStarted());
    blocker.release.set();
    pool.joinAll();
    EXPECT_TRUE(recorder.start(pool));
    pool.joinAll();
    EXPECT_EQ(recorder.readingCount(), 1);
}

class LineSessionContext : public ::testing::Test
{
protected:
    std::unique_ptr<KavroServer> server = std::make_unique<KavroServer>();
    Poco::ThreadPool pool{1, 4, 60};
    ~LineSessionContext() override { pool.joinAll(); }
};

TEST_F(LineSessionContext, CountsOneUniqueTestForDownloadAndUpload)
{
    ClientSessionContext context(*server, pool);
    const int before = server->getTotalUniqueTests();
    context.recordDownloadedBytes(10);
    context.recordUploadedBytes(10);
    context.recordUploadedBytes(10);
    EXPECT_EQ(server->getTotalUniqueTests(), before + 1);
}

TEST_F(LineSessionContext, FirstUploadedChunkStartsTheSeriesOutsideItsCount)
{
    ClientSessionContext context(*server, pool);
    // The first reading comes after 100 ms; a reader waits up to 250 ms for it.
    context.startUploadStatsCollection(ms(100), ms(1000));
    context.recordUploadedBytes(1000);
    context.recordUploadedBytes(234);
    const auto reading = context.getUploadStats(0);
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->getBytesTransferred(), 234u);
}

TEST_F(LineSessionContext, SettingsDoNotChangeARunningSeries)
{
    ClientSessionContext context(*server, pool);
    // Long enough that a loaded machine still starts the task within the series.
    context.startUploadStatsCollection(ms(100), ms(1000));
    context.recordUploadedBytes(1);
    context.startUploadStatsCollection(ms(1000), ms(300000));
    int readings = 0;
    while (context.getUploadStats(readings) && readings <= UploadStatsRecorder::MAX_READINGS)
        ++readings;
    // With the later settings the series would still be running for minutes.
    EXPECT_GE(readings, 1);
    EXPECT_LE(readings, 11);
}
} // namespace
