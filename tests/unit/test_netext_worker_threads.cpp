// The threads that serve connections handed over by the loops: a burst of
// tasks gets a thread each at once, made on a thread of the pool's own and
// never on the caller's; the capacity holds; the thread idle last serves the
// next task, so that idle threads a light load does not need end down to the
// spare ones; every task runs once; a task started ahead gets a thread
// before those queued earlier; and stop() lets what was started finish.
#include "netext/loop/WaitingTasks.h"
#include "netext/loop/WorkerThreads.h"

#include <Poco/ErrorHandler.h>
#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <pthread.h>

namespace
{
using namespace std::chrono_literals;

// Tasks wait here until the test opens it (or 10 s pass).
class Gate
{
public:
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    void pass()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait_for(lock, 10s, [this] { return m_open; });
    }
    // True once count tasks wait at the gate at the same time (within 10 s).
    bool waiting(int count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [&] { return m_waiting >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    int m_waiting = 0;
};

// Polls (bounded) until the pool has the given number of threads.
bool threadsBecome(const WorkerThreads& workers, std::size_t count)
{
    for (int i = 0; i < 500 && workers.threads() != count; ++i)
        std::this_thread::sleep_for(10ms);
    return workers.threads() == count;
}

// Polls (bounded) until the given number of threads wait idle.
bool idleBecome(const WorkerThreads& workers, std::size_t count)
{
    for (int i = 0; i < 500 && workers.idle() != count; ++i)
        std::this_thread::sleep_for(10ms);
    return workers.idle() == count;
}

// Runs task on the pool and waits (bounded) until it has run; the thread
// that ran it.
std::thread::id runOnPool(WorkerThreads& workers)
{
    std::promise<std::thread::id> ran;
    std::future<std::thread::id> result = ran.get_future();
    workers.start([&] { ran.set_value(std::this_thread::get_id()); });
    if (result.wait_for(10s) != std::future_status::ready)
        return {};
    return result.get();
}

WorkerThreads::Settings settings(std::size_t capacity, std::size_t spare, std::chrono::milliseconds idle = 10s)
{
    WorkerThreads::Settings s;
    s.capacity = capacity;
    s.spare = spare;
    s.stackBytes = 256 * 1024;
    s.idleTime = idle;
    return s;
}

class CountingErrorHandler : public Poco::ErrorHandler
{
public:
    void exception(const Poco::Exception&) override { ++handled; }
    void exception(const std::exception&) override { ++handled; }
    void exception() override { ++handled; }
    std::atomic<int> handled{0};
};
} // namespace

TEST(WorkerThreads, ABurstOfTasksRunsAtOnceEachOnAThreadOfItsOwn)
{
    // Every task blocks until all of them have started: only a thread per
    // task, made without waiting for the ones before, gets them all there.
    constexpr int burst = 200;
    WorkerThreads workers("test", settings(burst, 2));
    EXPECT_EQ(workers.threads(), 2u); // the spare ones are started up front
    for (int i = 0; i < 500 && workers.idle() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    Gate gate;
    std::atomic<int> done{0};
    for (int i = 0; i < burst; ++i)
        workers.start([&] {
            gate.pass();
            ++done;
        });
    EXPECT_TRUE(gate.waiting(burst));
    EXPECT_EQ(workers.threads(), static_cast<std::size_t>(burst));
    gate.open();
    workers.stop();
    EXPECT_EQ(done, burst);
}

TEST(WorkerThreads, CapacityRefusesTheTaskBeyondItAndIdleThreadsAreUsedAgain)
{
    // A task started ahead counts towards the capacity as any other.
    WorkerThreads workers("test", settings(2, 0));
    Gate gate;
    workers.start([&] { gate.pass(); });
    workers.startAhead([&] { gate.pass(); });
    ASSERT_TRUE(gate.waiting(2));
    bool ran = false;
    EXPECT_THROW(workers.start([&] { ran = true; }), Poco::NoThreadAvailableException);
    EXPECT_THROW(workers.startAhead([&] { ran = true; }), Poco::NoThreadAvailableException);
    gate.open();
    // Both threads go idle; the next tasks take them instead of new ones.
    for (int i = 0; i < 500 && workers.idle() < 2; ++i)
        std::this_thread::sleep_for(10ms);
    std::atomic<int> later{0};
    workers.start([&] { ++later; });
    workers.start([&] { ++later; });
    EXPECT_EQ(workers.threads(), 2u);
    workers.stop();
    EXPECT_FALSE(ran);
    EXPECT_EQ(later, 2);
    EXPECT_THROW(workers.start([] {}), Poco::NoThreadAvailableException);
}

TEST(WaitingTasks, TasksAheadGetAThreadFirstEachKindInTheOrderItCame)
{
    // The half-sent requests of a burst, with whole ones arriving among them.
    WaitingTasks tasks;
    std::vector<std::string> order;
    const auto task = [&](std::string name) { return [&order, name] { order.push_back(name); }; };
    tasks.push(task("half 1"), false);
    tasks.push(task("whole 1"), true);
    tasks.push(task("half 2"), false);
    tasks.push(task("whole 2"), true);
    EXPECT_EQ(tasks.size(), 4u);
    for (std::function<void()> next = tasks.take(); next; next = tasks.take())
        next();
    EXPECT_EQ(order, (std::vector<std::string>{"whole 1", "whole 2", "half 1", "half 2"}));
    EXPECT_TRUE(tasks.empty());
}

TEST(WorkerThreads, IdleThreadsEndDownToTheSpareOnes)
{
    WorkerThreads workers("test", settings(16, 3, 100ms));
    Gate gate;
    for (int i = 0; i < 16; ++i)
        workers.start([&] { gate.pass(); });
    ASSERT_TRUE(gate.waiting(16));
    gate.open();
    EXPECT_TRUE(threadsBecome(workers, 3));
    // Still serving after threads ended.
    std::atomic<bool> ran{false};
    workers.start([&] { ran = true; });
    workers.stop();
    EXPECT_TRUE(ran);
    EXPECT_EQ(workers.threads(), 0u);
}

TEST(WorkerThreads, WhatATaskThrowsGoesToTheErrorHandlerAndTheThreadGoesOn)
{
    CountingErrorHandler handler;
    Poco::ErrorHandler* previous = Poco::ErrorHandler::set(&handler);
    {
        // One thread in all: each task runs on it after the one before has failed.
        WorkerThreads workers("test", settings(1, 1));
        const auto idleAgain = [&] {
            for (int i = 0; i < 500 && workers.idle() != 1; ++i)
                std::this_thread::sleep_for(10ms);
            return workers.idle() == 1;
        };
        ASSERT_TRUE(idleAgain()); // the spare thread waits for tasks
        workers.start([] { throw std::runtime_error("task failed"); });
        ASSERT_TRUE(idleAgain());
        workers.start([] { throw Poco::IOException("task failed"); });
        ASSERT_TRUE(idleAgain());
        std::atomic<bool> ran{false};
        workers.start([&] { ran = true; });
        workers.stop();
        EXPECT_TRUE(ran);
    }
    Poco::ErrorHandler::set(previous);
    EXPECT_EQ(handler.handled, 2);
}

TEST(WorkerThreads, StopLetsStartedTasksFinish)
{
    WorkerThreads workers("test", settings(8, 0));
    std::atomic<int> finished{0};
    for (int i = 0; i < 8; ++i)
        workers.start([&] {
            std::this_thread::sleep_for(50ms);
            ++finished;
        });
    workers.stop();
    EXPECT_EQ(finished, 8);
    workers.stop(); // again: nothing left to do
}

// Stopped right after it was made (a server that finds nothing to serve):
// spare threads that never waited leave the idle stack as they end.
TEST(WorkerThreads, StoppedBeforeItsSpareThreadsFirstWaitedEndsCleanly)
{
    for (int i = 0; i < 200; ++i)
    {
        WorkerThreads pool("stopped", settings(16, 8));
        pool.stop();
        EXPECT_EQ(0u, pool.threads());
        EXPECT_EQ(0u, pool.idle());
    }
}

TEST(WorkerThreads, StartingATaskNeverMakesAThreadOnTheCallersThread)
{
    // A thread inherits the signal mask of the thread that makes it: the
    // caller blocks a signal its tasks' threads must not have blocked. A
    // loop that made threads itself would stall its connections meanwhile.
    constexpr int burst = 50;
    WorkerThreads workers("test", settings(burst, 0));
    Gate gate;
    std::atomic<int> madeByCaller{0};
    std::atomic<int> ran{0};
    std::thread caller([&] {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR2);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        for (int i = 0; i < burst; ++i)
            workers.start([&] {
                sigset_t own;
                pthread_sigmask(SIG_BLOCK, nullptr, &own);
                if (sigismember(&own, SIGUSR2) == 1)
                    ++madeByCaller;
                ++ran;
                gate.pass();
            });
    });
    caller.join(); // every start() has returned, whatever the tasks do
    EXPECT_TRUE(gate.waiting(burst)); // each still got a thread of its own
    EXPECT_EQ(workers.threads(), static_cast<std::size_t>(burst));
    EXPECT_EQ(workers.waiting(), 0u);
    gate.open();
    workers.stop();
    EXPECT_EQ(ran, burst);
    EXPECT_EQ(madeByCaller, 0);
}

TEST(WorkerThreads, TheThreadIdleLastServesTheNextTask)
{
    constexpr int count = 3;
    WorkerThreads workers("test", settings(count, 0));
    std::array<Gate, count> gates;
    std::array<std::thread::id, count> ids;
    for (int i = 0; i < count; ++i)
        workers.start([&, i] {
            ids[i] = std::this_thread::get_id();
            gates[i].pass();
        });
    for (auto& gate : gates)
        ASSERT_TRUE(gate.waiting(1));
    // The threads become idle in order, the last one last.
    for (int i = 0; i < count; ++i)
    {
        gates[i].open();
        ASSERT_TRUE(idleBecome(workers, i + 1));
    }
    for (int round = 0; round < 3; ++round)
    {
        EXPECT_EQ(runOnPool(workers), ids[count - 1]) << "round " << round;
        ASSERT_TRUE(idleBecome(workers, count));
    }
}

TEST(WorkerThreads, UnderALightSteadyLoadTheThreadsItDoesNotNeedEnd)
{
    // A burst leaves 16 idle threads; then one task at a time, each far
    // sooner than the idle time: one thread serves them all while the
    // others wait out the idle time and end, down to the spare one.
    constexpr int burst = 16;
    WorkerThreads workers("test", settings(burst, 1, 100ms));
    Gate gate;
    for (int i = 0; i < burst; ++i)
        workers.start([&] { gate.pass(); });
    ASSERT_TRUE(gate.waiting(burst));
    gate.open();
    ASSERT_TRUE(idleBecome(workers, burst));
    // At most 300 tasks at least 5 ms apart: 15 idle times or more, where
    // one is enough.
    int tasks = 0;
    for (; tasks < 300 && workers.threads() > 2; ++tasks)
    {
        ASSERT_NE(runOnPool(workers), std::thread::id());
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_LE(workers.threads(), 2u) << "after " << tasks << " tasks";
}

TEST(WorkerThreads, EveryTaskRunsOnceWhileThreadsEndAndStopComesMidway)
{
    // Several callers start short tasks while idle threads end after 1 ms
    // and new ones are made; stop() comes while they still start. Every
    // task that start() took runs exactly once, the others never; the
    // tasks still waiting for a thread at stop() run too.
    constexpr int callers = 4;
    constexpr int perCaller = 3000;
    WorkerThreads workers("test", settings(64, 2, 1ms));
    std::vector<std::atomic<int>> runs(callers * perCaller);
    std::vector<char> accepted(callers * perCaller, 0);
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c)
        threads.emplace_back([&, c] {
            for (int i = 0; i < perCaller; ++i)
            {
                const int id = c * perCaller + i;
                try
                {
                    workers.start([&runs, id] {
                        ++runs[id];
                        if (id % 7 == 0)
                            std::this_thread::sleep_for(100us);
                    });
                    accepted[id] = 1;
                }
                catch (const Poco::NoThreadAvailableException&)
                {
                }
                ++started;
                if (i % 50 == 0)
                    std::this_thread::sleep_for(1ms);
            }
        });
    for (int i = 0; i < 2000 && started < callers * perCaller / 2; ++i)
        std::this_thread::sleep_for(1ms);
    workers.stop();
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(workers.threads(), 0u);
    EXPECT_EQ(workers.waiting(), 0u);
    int ran = 0;
    for (int id = 0; id < callers * perCaller; ++id)
    {
        ASSERT_EQ(runs[id].load(), accepted[id]) << "task " << id;
        ran += runs[id];
    }
    EXPECT_GT(ran, 0);
}
