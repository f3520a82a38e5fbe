// The send time-out of a body: when it starts again and when it has passed,
// on a clock the test sets.
#include "netext/SendDeadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using Clock = SendDeadline::Clock;
} // namespace

TEST(SendDeadline, OnlyEnoughBytesStartTheTimeAgain)
{
    const Clock::time_point t0 = Clock::now();
    struct Step
    {
        std::chrono::milliseconds at;
        int64_t bytes;
        bool restarts;
        std::chrono::milliseconds leftAfter;
    };
    // A trickle below PROGRESS leaves the time running; the byte that
    // completes PROGRESS starts it again, and the count starts from nothing.
    const std::vector<Step> steps = {
        {1000ms, 4096, false, 29000ms},
        {20000ms, SendDeadline::PROGRESS - 4097, false, 10000ms},
        {25000ms, 1, true, 30000ms},
        {40000ms, SendDeadline::PROGRESS - 1, false, 15000ms},
        {41000ms, 0, false, 14000ms},
        {42000ms, 3 * SendDeadline::PROGRESS, true, 30000ms},
        {71000ms, 1, false, 1000ms},
    };
    SendDeadline deadline(30000ms, t0);
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.at.count());
        EXPECT_EQ(step.restarts, deadline.took(step.bytes, t0 + step.at));
        EXPECT_EQ(step.leftAfter, deadline.left(t0 + step.at));
        EXPECT_FALSE(deadline.passed(t0 + step.at));
    }
    EXPECT_TRUE(deadline.passed(t0 + 72000ms));
    EXPECT_EQ(0ms, deadline.left(t0 + 90000ms));
}

TEST(SendDeadline, WithoutATimeOutItNeverPasses)
{
    const Clock::time_point t0 = Clock::now();
    for (const auto timeout : {0ms, -5ms})
    {
        SendDeadline deadline(timeout, t0);
        EXPECT_EQ(std::chrono::milliseconds::max(), deadline.left(t0 + 1000000s));
        EXPECT_FALSE(deadline.passed(t0 + 1000000s));
    }
}
