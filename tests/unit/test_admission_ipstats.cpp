// Per-address statistics: settings, time buckets and the statistics window,
// the per-address limit, sessions and the expiry of idle records. Time comes
// from a clock the tests set, so window and idle edges are exact.

#include "admission/IpStats.h"
#include "admission/IpStatsManager.h"
#include "admission/IpStatsSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

// Poco::Timestamp counts microseconds, so whole seconds are scaled by this before they are stored
// in the clock.
constexpr int64_t kSecond = 1000000; // microseconds

// A manager whose clock stands still until the test moves it.
class IpStatsClockTest : public ::testing::Test
{
protected:
    // A whole multiple of 300 s: the start of a default-sized bucket.
    static constexpr int64_t kBase = 1700000100;

    // The manager's clock reads nowMicros at each call, so every time it sees in these tests is
    // whatever setSeconds or advanceMicros last stored.
    IpStatsClockTest() : manager([this] { return Poco::Timestamp(nowMicros.load()); })
    {
    }

    // extraMicros lets a test stand just short of an edge: setSeconds(kBase + 59, 999999) is one
    // microsecond before kBase + 60.
    void setSeconds(int64_t seconds, int64_t extraMicros = 0) { nowMicros = seconds * kSecond + extraMicros; }
    // A negative step moves the clock backwards, as a wall clock can.
    void advanceMicros(int64_t micros) { nowMicros += micros; }

    // Declared before manager, so it is initialised first and already holds kBase when the manager
    // is built with a clock that reads it.
    std::atomic<int64_t> nowMicros{kBase * kSecond};
    IpStatsManager manager;
};

// Each setting starts at its default; a value below its floor is raised to that floor, and a value
// at or above it is kept as given.
TEST(IpStatsSettingsTest, SettersRaiseValuesToTheirMinimum)
{
    struct Case
    {
        const char* name;
        // Member-function pointers let one table drive every setter and getter pair.
        void (IpStatsManager::*set)(int);
        int (IpStatsManager::*get)() const;
        int defaultValue;
        int given;
        int expected;
    };
    const Case cases[] = {
        {"gc interval 0", &IpStatsManager::setGcInterval, &IpStatsManager::getGcInterval, 5, 0, 1},
        {"gc interval -7", &IpStatsManager::setGcInterval, &IpStatsManager::getGcInterval, 5, -7, 1},
        {"gc interval 9", &IpStatsManager::setGcInterval, &IpStatsManager::getGcInterval, 5, 9, 9},
        {"max idle 0", &IpStatsManager::setGcMaxIdleTime, &IpStatsManager::getGcMaxIdleTime, 65, 0, 1},
        {"max idle 30", &IpStatsManager::setGcMaxIdleTime, &IpStatsManager::getGcMaxIdleTime, 65, 30, 30},
        {"bucket 0", &IpStatsManager::setTimeBucketSize, &IpStatsManager::getTimeBucketSize, 5, 0, 1},
        {"bucket 2", &IpStatsManager::setTimeBucketSize, &IpStatsManager::getTimeBucketSize, 5, 2, 2},
        {"top ip -1", &IpStatsManager::setMetricsTopIpCount, &IpStatsManager::getMetricsTopIpCount, 5, -1, 0},
        {"top ip 0", &IpStatsManager::setMetricsTopIpCount, &IpStatsManager::getMetricsTopIpCount, 5, 0, 0},
        {"max conn 10", &IpStatsManager::setMaxConcurrentPerIp, &IpStatsManager::getMaxConcurrentPerIp, 500, 10, 50},
        {"max conn 50", &IpStatsManager::setMaxConcurrentPerIp, &IpStatsManager::getMaxConcurrentPerIp, 500, 50, 50},
        {"max conn 51", &IpStatsManager::setMaxConcurrentPerIp, &IpStatsManager::getMaxConcurrentPerIp, 500, 51, 51},
    };
    for (const Case& c : cases)
    {
        // A fresh manager per case, so the default check is never affected by a value an earlier
        // case set.
        IpStatsManager manager;
        EXPECT_EQ((manager.*c.get)(), c.defaultValue) << c.name;
        (manager.*c.set)(c.given);
        EXPECT_EQ((manager.*c.get)(), c.expected) << c.name;
    }
    IpStatsManager manager;
    EXPECT_EQ(manager.getBlocked(), 0u);
}

// The bucket is the current time rounded down to a multiple of the bucket length: with 300 s,
// kBase + 299 gives kBase and kBase + 300 gives kBase + 300. With 1-minute buckets, kBase +
// 59.999999 s still gives kBase, because kBase is also a multiple of 60.
TEST_F(IpStatsClockTest, BucketStartsAtWholeMultiplesOfTheBucketLength)
{
    IpStats& stats = manager["192.0.2.1"];
    setSeconds(kBase + 299);
    EXPECT_EQ(stats.timeBucket(), kBase);
    setSeconds(kBase + 300);
    EXPECT_EQ(stats.timeBucket(), kBase + 300);
    manager.setTimeBucketSize(1);
    setSeconds(kBase + 59, 999999);
    EXPECT_EQ(stats.timeBucket(), kBase);
    // The window is the idle limit plus one bucket, in minutes: (65 + 1) * 60 = 3960 s.
    EXPECT_EQ(manager.windowSeconds(), (65 + 1) * 60);
}

TEST_F(IpStatsClockTest, BucketExactlyAtTheWindowEdgeSurvivesAndCounts)
{
    const int64_t window = manager.windowSeconds();
    // With the defaults: (65 + 5) * 60 = 4200 s.
    ASSERT_EQ(window, 4200);
    IpStats& stats = manager["192.0.2.1"];

    stats.logConnectionAttempt(); // bucket kBase
    setSeconds(kBase + window);   // cutoff == kBase: that bucket stays
    stats.logConnectionAttempt(); // bucket kBase + 4200
    EXPECT_EQ(stats.bucketCount(), 2u);
    EXPECT_EQ(stats.getAccumulatedStats().attempts, 2u);

    // One second later the first bucket is outside the window.
    setSeconds(kBase + window + 1);
    // The cutoff is now kBase + 1, so the sum skips the kBase bucket even though it is still
    // stored.
    EXPECT_EQ(stats.getAccumulatedStats().attempts, 1u);
    EXPECT_EQ(stats.bucketCount(), 2u); // dropped only at the next update
    stats.logConnectionAttempt();
    EXPECT_EQ(stats.bucketCount(), 1u);
    EXPECT_EQ(stats.getAccumulatedStats().attempts, 2u);
}

// Logging once a minute for a day never holds more than window / length + 1 buckets. The + 1 is
// there because both window edges count: 4200 / 300 + 1 = 15 bucket starts, from kBase to kBase +
// 4200.
TEST_F(IpStatsClockTest, BucketsStayBoundedForAnAddressThatNeverStops)
{
    IpStats& stats = manager["192.0.2.1"];
    const size_t maxBuckets = static_cast<size_t>(manager.windowSeconds() / manager.bucketLengthSeconds()) + 1;
    size_t most = 0;
    for (int minute = 0; minute < 24 * 60; ++minute)
    {
        setSeconds(kBase + minute * 60);
        stats.logConnectionAttempt();
        ASSERT_LE(stats.bucketCount(), maxBuckets) << "minute " << minute;
        most = std::max(most, stats.bucketCount());
    }
    // The bound is reached, not only respected.
    EXPECT_EQ(most, maxBuckets);
}

// Sums add up across buckets, but maxConcurrent takes the highest single bucket: 3 from the first
// bucket and 2 from the later one give 3.
TEST_F(IpStatsClockTest, AccumulationSumsCountsAndTakesHighestConcurrency)
{
    IpStats& stats = manager["192.0.2.1"];
    stats.addActiveConnection();
    stats.addActiveConnection();
    stats.addActiveConnection(); // max concurrent 3 in the first bucket
    stats.closeConnectionWithDuration(4);
    stats.closeConnectionWithDuration(5);
    setSeconds(kBase + 600);
    stats.addActiveConnection(); // now 2 open, max 2 in this bucket
    stats.closeConnectionWithDuration(7);

    const IpStats::TimeSliceData sum = stats.getAccumulatedStats();
    // addActiveConnection counts a connection but no attempt; only shouldAllowConnection counts
    // attempts.
    EXPECT_EQ(sum.attempts, 0u);
    // Four opens are counted; the three closes add 4 + 5 + 7 = 16 s, and 3 - 2 + 1 - 1 leaves one
    // connection open.
    EXPECT_EQ(sum.connections, 4u);
    EXPECT_EQ(sum.totalSeconds, 16u);
    EXPECT_EQ(sum.maxConcurrent, 3u);
    EXPECT_EQ(stats.getCurrentConnectionCount(), 1u);
}

// A close with no open connection leaves the unsigned count at 0, and its duration is still added.
TEST_F(IpStatsClockTest, ClosingAtZeroKeepsZeroAndStillAddsSeconds)
{
    IpStats& stats = manager["192.0.2.1"];
    stats.closeConnectionWithDuration(3);
    EXPECT_EQ(stats.getCurrentConnectionCount(), 0u);
    EXPECT_EQ(stats.getAccumulatedStats().totalSeconds, 3u);
}

// The session ends its connection when it is destroyed and adds the elapsed time truncated to
// whole seconds: 2.9 s adds 2. The open count comes from the addActiveConnection before it.
TEST_F(IpStatsClockTest, SessionAddsItsDurationInWholeSecondsAndEndsTheConnection)
{
    manager.addActiveConnection("192.0.2.1");
    {
        IpStatsSession session(manager, "192.0.2.1");
        EXPECT_EQ(session.ipAddress(), "192.0.2.1");
        advanceMicros(2 * kSecond + 900000); // 2.9 s
    }
    IpStats& stats = manager["192.0.2.1"];
    EXPECT_EQ(stats.getCurrentConnectionCount(), 0u);
    EXPECT_EQ(stats.getAccumulatedStats().totalSeconds, 2u);
    EXPECT_EQ(stats.getAccumulatedStats().connections, 1u);
}

// An elapsed time that comes out negative adds 0 rather than subtracting from the total.
TEST_F(IpStatsClockTest, SessionOverAWallClockSteppedBackAddsNothing)
{
    manager.addActiveConnection("192.0.2.1");
    {
        IpStatsSession session(manager, "192.0.2.1");
        advanceMicros(-10 * kSecond);
    }
    setSeconds(kBase);
    EXPECT_EQ(manager["192.0.2.1"].getAccumulatedStats().totalSeconds, 0u);
}

// With a limit of 50, the 51st check is refused and counted as blocked. Every check counts an
// attempt, the refused one included, so there are 51.
TEST_F(IpStatsClockTest, LimitRefusesTheFirstConnectionOverItAndCountsTheAttempt)
{
    const std::string ip = "198.51.100.7";
    manager.setMaxConcurrentPerIp(50);
    std::vector<std::unique_ptr<IpStatsSession>> sessions;
    for (int i = 0; i < 50; ++i)
    {
        // The check itself opens nothing; as in a caller, the count rises only through
        // addActiveConnection.
        ASSERT_TRUE(manager.shouldAllowConnection(ip)) << i;
        manager.addActiveConnection(ip);
        sessions.push_back(std::make_unique<IpStatsSession>(manager, ip));
    }
    EXPECT_FALSE(manager.shouldAllowConnection(ip));
    EXPECT_EQ(manager.getBlocked(), 1u);
    EXPECT_EQ(manager[ip].getAccumulatedStats().attempts, 51u);
    EXPECT_EQ(manager[ip].getAccumulatedStats().maxConcurrent, 50u);

    // Other addresses are not affected by this one's limit.
    EXPECT_TRUE(manager.shouldAllowConnection("198.51.100.8"));

    // Destroying one session ends its connection, which brings the count to 49, so the next check
    // passes and the blocked count stays 1.
    sessions.pop_back();
    EXPECT_TRUE(manager.shouldAllowConnection(ip));
    EXPECT_EQ(manager.getBlocked(), 1u);
    sessions.clear();
    EXPECT_EQ(manager[ip].getCurrentConnectionCount(), 0u);
}

// setGcMaxIdleTime takes minutes. A record expires only when it has been idle for strictly longer
// than the limit: 600 s exactly keeps it, and 600 s plus 1 µs drops it.
TEST_F(IpStatsClockTest, ExpiryDropsRecordsIdleForLongerThanTheLimitOnly)
{
    manager.setGcMaxIdleTime(10); // 600 s
    manager.shouldAllowConnection("192.0.2.1");
    manager.shouldAllowConnection("192.0.2.2");
    advanceMicros(300 * kSecond);
    manager.shouldAllowConnection("192.0.2.2"); // touched later

    setSeconds(kBase + 600); // 192.0.2.1 idle exactly the limit
    IpStatsManager::ExpiryPass pass = manager.expireIdleRecords();
    // entries counts the records the pass saw, expired ones included.
    EXPECT_EQ(pass.entries, 2);
    EXPECT_EQ(pass.expired, 0);

    advanceMicros(1); // a moment older
    pass = manager.expireIdleRecords();
    EXPECT_EQ(pass.entries, 2);
    EXPECT_EQ(pass.expired, 1);
    EXPECT_EQ(manager.recordCount(), 1u);

    setSeconds(kBase + 300 + 600, 1);
    pass = manager.expireIdleRecords();
    EXPECT_EQ(pass.expired, 1);
    EXPECT_EQ(manager.recordCount(), 0u);
}

// A record with an open count, or with a live session bound to it, survives the pass even after an
// hour of idleness with a 1-minute limit.
TEST_F(IpStatsClockTest, ExpiryNeverDropsARecordWithOpenConnectionsOrSessions)
{
    manager.setGcMaxIdleTime(1);
    // An open connection counted by the factory, before its object exists.
    manager.addActiveConnection("192.0.2.1");
    // A connection object whose record has no open count (closed already).
    auto session = std::make_unique<IpStatsSession>(manager, "192.0.2.2");
    IpStats& bound = manager["192.0.2.2"];
    bound.closeConnectionWithDuration(0);

    setSeconds(kBase + 3600);
    IpStatsManager::ExpiryPass pass = manager.expireIdleRecords();
    EXPECT_EQ(pass.entries, 2);
    EXPECT_EQ(pass.expired, 0);

    // The session still refers to its record, which must be intact.
    setSeconds(kBase + 3601);
    // The session's destructor writes to its record; if the earlier pass had dropped it, this
    // would touch freed memory. The second close keeps the count at 0.
    session.reset();
    EXPECT_EQ(bound.getCurrentConnectionCount(), 0u);

    // The record was last touched at kBase + 3601, far more than a minute ago, and no session is
    // left.
    setSeconds(kBase + 7200);
    pass = manager.expireIdleRecords();
    EXPECT_EQ(pass.expired, 1); // the ended session's record
    EXPECT_EQ(manager.recordCount(), 1u);
    EXPECT_EQ(manager["192.0.2.1"].getCurrentConnectionCount(), 1u);
}

// Records are visited in the byte order of their address strings, not in insertion order. Each
// record holds the single attempt its one check counted.
TEST_F(IpStatsClockTest, WalkVisitsRecordsInAddressOrder)
{
    for (const char* ip : {"10.0.0.3", "10.0.0.1", "10.0.0.2"})
        manager.shouldAllowConnection(ip);
    std::vector<std::string> seen;
    manager.forEachRecord([&](const std::string& ip, const IpStats& stats) {
        seen.push_back(ip);
        EXPECT_EQ(stats.getAccumulatedStats().attempts, 1u);
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
}

// Admissions, connection ends, expiry passes and walks at once: nothing may
// touch a dropped record, and the open counts must come back to zero.
TEST(IpStatsConcurrencyTest, ExpiryAndWalksRunSafelyBesideAdmissions)
{
    std::atomic<int64_t> now{int64_t{1700000100} * kSecond};
    IpStatsManager manager([&] { return Poco::Timestamp(now.load()); });
    manager.setGcMaxIdleTime(1);
    manager.setMaxConcurrentPerIp(1000);
    std::atomic<bool> done{false};

    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t)
    {
        workers.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i)
            {
                // The third octet keeps each thread's 37 addresses apart from those of the other
                // threads.
                const std::string ip = "10.0." + std::to_string(t) + "." + std::to_string(i % 37);
                if (manager.shouldAllowConnection(ip))
                {
                    manager.addActiveConnection(ip);
                    IpStatsSession session(manager, ip);
                    // Each step is longer than the 1-minute limit, so only open connections and
                    // live sessions stand between a record and expiry.
                    now += 61 * kSecond; // every record looks idle to the expiry pass
                }
            }
        });
    }
    std::thread sweeper([&] {
        while (!done)
        {
            manager.expireIdleRecords();
            // The walk reads every record while the pass may be dropping others.
            manager.forEachRecord([](const std::string&, const IpStats& stats) { stats.getAccumulatedStats(); });
        }
    });
    for (auto& w : workers)
        w.join();
    done = true;
    sweeper.join();

    // Every session has ended, so each remaining record must be back at zero open connections.
    manager.forEachRecord([](const std::string& ip, const IpStats& stats) {
        EXPECT_EQ(stats.getCurrentConnectionCount(), 0u) << ip;
    });
    now += 3600 * kSecond;
    manager.expireIdleRecords();
    EXPECT_EQ(manager.recordCount(), 0u);
}

// setGcInterval takes minutes. stop must wake the sleeping expiry thread rather than wait out its
// interval; stop without start, and repeated calls to start or stop, do nothing extra.
TEST(IpStatsThreadTest, StopEndsASleepingThreadAndIsHarmlessWithoutStart)
{
    {
        IpStatsManager idle;
        idle.stop();
        idle.stop();
    }
    IpStatsManager manager;
    manager.setGcInterval(60);
    manager.start();
    manager.start(); // already running: nothing more
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    manager.stop(); // would wait an hour if the sleep were not interrupted
    // After a stop the thread can be started again.
    manager.start();
    manager.stop();
}

} // namespace
