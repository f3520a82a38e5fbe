#pragma once

#include <Poco/ThreadPool.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// Hands the pool's idle threads back to the system at a fixed interval. The
// pool itself collects only while it hands out threads, so after a spike of
// connections the idle threads would stay until the next load arrives.
class IdleThreadCollector
{
public:
    IdleThreadCollector(Poco::ThreadPool& pool, std::chrono::milliseconds interval);
    ~IdleThreadCollector();

    IdleThreadCollector(const IdleThreadCollector&) = delete;
    IdleThreadCollector& operator=(const IdleThreadCollector&) = delete;

    // Ends the collecting thread; called before the pool is joined.
    void stop();

private:
    void run();

    Poco::ThreadPool& m_pool;
    const std::chrono::milliseconds m_interval;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopped = false;
    std::thread m_thread;
};
