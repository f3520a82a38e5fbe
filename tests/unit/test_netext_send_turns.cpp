// The turns shared senders take for each slice: first come, first served,
// handed straight to the longest waiter, bounded waits, and a stop that
// leaves nobody waiting.
#include "netext/SendTurns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
using std::chrono::milliseconds;
constexpr milliseconds LONG_WAIT{20000};

// Waits (boundedly) until the condition holds; false if it never did.
bool eventually(const std::function<bool()>& condition)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}
} // namespace

TEST(SendTurns, TurnsAreBoundedAndGivenBack)
{
    SendTurns turns(2);
    EXPECT_TRUE(turns.acquire(milliseconds(0)));
    {
        const SendTurn second(turns, milliseconds(0));
        EXPECT_TRUE(second.held());
        EXPECT_EQ(2, turns.held());
        // All taken: a bounded wait runs out without a turn and leaves the queue.
        const SendTurn third(turns, milliseconds(20));
        EXPECT_FALSE(third.held());
        EXPECT_EQ(0, turns.waiting());
        EXPECT_EQ(2, turns.held());
    }
    // The scope gave its turn back; one that never got one gave nothing back.
    EXPECT_EQ(1, turns.held());
    turns.release();
    EXPECT_EQ(0, turns.held());
    EXPECT_EQ(1, SendTurns(0).turns()) << "at least one turn";
}

TEST(SendTurns, WaitersGetTurnsInArrivalOrder)
{
    SendTurns turns(1);
    ASSERT_TRUE(turns.acquire(milliseconds(0)));

    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    constexpr int WAITERS = 6;
    for (int i = 0; i < WAITERS; ++i)
    {
        waiters.emplace_back([&, i] {
            const SendTurn turn(turns, LONG_WAIT);
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(turn.held() ? i : -1);
        });
        // The next one arrives only once this one is queued.
        ASSERT_TRUE(eventually([&] { return turns.waiting() == i + 1; }));
    }
    turns.release();
    for (auto& waiter : waiters)
        waiter.join();
    std::vector<int> expected;
    for (int i = 0; i < WAITERS; ++i)
        expected.push_back(i);
    EXPECT_EQ(expected, order);
    EXPECT_EQ(0, turns.held());
}

TEST(SendTurns, AGivenBackTurnGoesToTheWaiterNotToANewcomer)
{
    SendTurns turns(1);
    ASSERT_TRUE(turns.acquire(milliseconds(0)));
    std::promise<void> letGo;
    std::promise<bool> waiterGotIt;
    std::thread waiter([&] {
        const SendTurn turn(turns, LONG_WAIT);
        waiterGotIt.set_value(turn.held());
        letGo.get_future().wait();
    });
    ASSERT_TRUE(eventually([&] { return turns.waiting() == 1; }));
    turns.release();
    // Handed over at once: a sender asking now finds the turn taken.
    EXPECT_FALSE(turns.acquire(milliseconds(0)));
    EXPECT_TRUE(waiterGotIt.get_future().get());
    letGo.set_value();
    waiter.join();
    EXPECT_EQ(0, turns.held());
}

TEST(SendTurns, AWaiterThatGaveUpIsSkipped)
{
    SendTurns turns(1);
    ASSERT_TRUE(turns.acquire(milliseconds(0)));
    std::promise<bool> patientGotIt;
    std::thread impatient([&] { EXPECT_FALSE(SendTurn(turns, milliseconds(30)).held()); });
    ASSERT_TRUE(eventually([&] { return turns.waiting() == 1; }));
    std::thread patient([&] {
        const SendTurn turn(turns, LONG_WAIT);
        patientGotIt.set_value(turn.held());
    });
    impatient.join();
    ASSERT_TRUE(eventually([&] { return turns.waiting() == 1; }));
    turns.release();
    EXPECT_TRUE(patientGotIt.get_future().get());
    patient.join();
    EXPECT_EQ(0, turns.held());
}

TEST(SendTurns, StopWakesEveryWaiterAndLetsLaterOnesThrough)
{
    SendTurns turns(1);
    ASSERT_TRUE(turns.acquire(milliseconds(0)));
    std::vector<std::future<bool>> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.push_back(std::async(std::launch::async, [&] { return SendTurn(turns, LONG_WAIT).held(); }));
    ASSERT_TRUE(eventually([&] { return turns.waiting() == 4; }));

    turns.stop();
    for (auto& waiter : waiters)
    {
        // Far sooner than their own wait would have ended.
        ASSERT_EQ(std::future_status::ready, waiter.wait_for(std::chrono::seconds(10)));
        EXPECT_FALSE(waiter.get());
    }
    EXPECT_EQ(0, turns.waiting());
    EXPECT_FALSE(turns.acquire(LONG_WAIT)) << "stopped: no wait at all";

    turns.release();
    turns.reopen();
    EXPECT_TRUE(turns.acquire(milliseconds(0)));
    turns.release();
}
