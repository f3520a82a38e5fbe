// The threads that serve connections handed over by the loops: a burst of
// tasks gets a thread each at once, the capacity holds, idle threads end down
// to the spare ones, and stop() lets what was started finish.
#include "netext/WorkerThreads.h"

#include <Poco/ErrorHandler.h>
#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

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
    WorkerThreads workers("test", settings(2, 0));
    Gate gate;
    workers.start([&] { gate.pass(); });
    workers.start([&] { gate.pass(); });
    ASSERT_TRUE(gate.waiting(2));
    bool ran = false;
    EXPECT_THROW(workers.start([&] { ran = true; }), Poco::NoThreadAvailableException);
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
