// Clocks: time stamps, epoch time, the clock facade and ISO 8601 dates.

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "KavroSuite/Posix/SystemClock.h"
#include "KavroSuite/SuiteClock.h"

namespace {

// A clock with settable readings; broken-down time in UTC so the texts do not depend on
// the machine's time zone. Records the order of the readings.
class FakeClock : public Kavro::SystemClockBase {
public:
    // Gives milliseconds, the wall microseconds over a thousand, as the Posix test below checks of
    // the real clock; the call is recorded so the order of reads can be checked.
    int64_t getEpochTime() override {
        calls.push_back("epoch");
        return static_cast<int64_t>(wall / 1000);
    }
    void _localtime(struct tm* result, const int64_t* seconds) override {
        const time_t value = static_cast<time_t>(*seconds);
        gmtime_r(&value, result);
    }
    uint64_t _getCurrentTimeMicroSeconds() override {
        calls.push_back("wall");
        return wall;
    }
    // With monotonicWorks false the fake hands back the wall reading and names the time-of-day
    // source through source.
    uint64_t _getMonotonicMicroSeconds(boost::shared_ptr<std::string>* source) override {
        calls.push_back("monotonic");
        if (source != nullptr) {
            *source = boost::make_shared<std::string>(monotonicWorks ? kClockMonotonic : kClockTimeOfDay);
        }
        return monotonicWorks ? monotonic : wall;
    }

    uint64_t wall = 0;
    uint64_t monotonic = 0;
    bool monotonicWorks = true;
    std::vector<std::string> calls;
};

TEST(SuiteClockTest, TimeStampWithAndWithoutMilliseconds) {
    FakeClock clock;
    clock.wall = 1638304025005000ull;  // 2021-11-30 20:27:05.005 UTC
    EXPECT_EQ("2021-11-30 20:27:05.005", clock.getCurrentTimeStamp(true));
    EXPECT_EQ("2021-11-30 20:27:05", clock.getCurrentTimeStamp(false));
    // 999999 microseconds show as ".999": parts of a millisecond are cut, never rounded up into
    // the next second.
    clock.wall = 1638304025999999ull;
    EXPECT_EQ("2021-11-30 20:27:05.999", clock.getCurrentTimeStamp(true));
    clock.wall = 0;
    EXPECT_EQ("1970-01-01 00:00:00.000", clock.getCurrentTimeStamp(true));
}

TEST(SuiteClockTest, MonotonicSourceNames) {
    FakeClock clock;
    // The name follows what the source argument reports, so it changes once the monotonic reading
    // fails.
    EXPECT_EQ("get_clock:monotonic", clock.getMonotonicClockType());
    clock.monotonicWorks = false;
    EXPECT_EQ("gettimeofday", clock.getMonotonicClockType());

    Kavro::Posix::SystemClock posix;
    EXPECT_EQ("get_clock:monotonic", posix.getMonotonicClockType());
}

TEST(SuiteClockTest, PosixEpochTimeIsWallMicrosecondsOverAThousand) {
    Kavro::Posix::SystemClock clock;
    const uint64_t before = clock.getCurrentTimeMicroSeconds();
    const int64_t epoch = clock.getEpochTime();
    const uint64_t after = clock.getCurrentTimeMicroSeconds();
    // The epoch reading is taken between the two wall reads, so it must lie between their values
    // over a thousand.
    EXPECT_GE(epoch, static_cast<int64_t>(before / 1000));
    EXPECT_LE(epoch, static_cast<int64_t>(after / 1000));
    const uint64_t m1 = clock.getMonotonicMicroSeconds();
    const uint64_t m2 = clock.getMonotonicMicroSeconds();
    // Two monotonic reads in a row must not go backwards.
    EXPECT_LE(m1, m2);
}

TEST(SuiteClockTest, FacadeChoosesSourceByType) {
    auto clock = boost::make_shared<FakeClock>();
    clock->wall = 5000000;
    clock->monotonic = 77;
    Kavro::SuiteClock wall(Kavro::SuiteClockTypeWall, clock);
    Kavro::SuiteClock monotonic(Kavro::SuiteClockTypeMonotonic, clock);

    // Both facades share one clock; the type alone picks the wall or the monotonic reading.
    EXPECT_EQ(5000000u, wall.getElapsedMicroSeconds());
    EXPECT_EQ(77u, monotonic.getElapsedMicroSeconds());
    clock->wall = 9000000;  // a wall-clock change is seen by type 1 only
    EXPECT_EQ(9000000u, wall.getElapsedMicroSeconds());
    EXPECT_EQ(77u, monotonic.getElapsedMicroSeconds());

    EXPECT_EQ(Kavro::SuiteClockTypeWall, wall.getClockType());
    // A wall facade names no monotonic source.
    EXPECT_EQ("", wall.getMonotonicClockType());
    EXPECT_EQ("get_clock:monotonic", monotonic.getMonotonicClockType());
}

TEST(SuiteClockTest, NowReadsEpochFirstAndScalesItToMicroseconds) {
    auto clock = boost::make_shared<FakeClock>();
    clock->wall = 1638304025005999ull;
    clock->monotonic = 123;
    Kavro::SuiteClock suiteClock(Kavro::SuiteClockTypeMonotonic, clock);
    // Cleared so that only the reads made by now() are counted.
    clock->calls.clear();
    const std::pair<uint64_t, uint64_t> now = suiteClock.now();
    EXPECT_EQ(123u, now.first);
    // Traced: wall 1638304025005999 gives epoch 1638304025005 ms, times 1000 gives
    // 1638304025005000, so the second value drops the last 999 microseconds instead of reading the
    // wall clock directly.
    EXPECT_EQ(1638304025005000ull, now.second);
    ASSERT_EQ(2u, clock->calls.size());
    EXPECT_EQ("epoch", clock->calls[0]);
    EXPECT_EQ("monotonic", clock->calls[1]);

    Kavro::SuiteClock posix(Kavro::SuiteClockTypeMonotonic, boost::make_shared<Kavro::Posix::SystemClock>());
    EXPECT_EQ("get_clock:monotonic", posix.getMonotonicClockType());
}

TEST(SuiteClockTest, Iso8601Dates) {
    // Second zero is the first instant of the epoch.
    EXPECT_EQ("1970-01-01T00:00:00Z", Kavro::SuiteClock::formatISO8601date(0));
    EXPECT_EQ("2021-11-30T20:27:05Z", Kavro::SuiteClock::formatISO8601date(1638304025));
    const std::string current = Kavro::SuiteClock::formatISO8601date();
    // Twenty characters: four-digit year, month, day, 'T', hours, minutes, seconds and 'Z'.
    EXPECT_EQ(20u, current.size());
    EXPECT_EQ('Z', current.back());
}

}  // namespace
