#pragma once

#include "app/FreedMemoryReturn.h"

#include <Poco/ThreadPool.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// Hands the pool's idle threads back to the system at a fixed interval. The
// pool itself collects only while it hands out threads, so after a spike of
// connections the idle threads would stay until the next load arrives. The
// memory such a spike freed goes back at the same pace (FreedMemoryReturn).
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
    FreedMemoryReturn m_freedMemory;
    std::thread m_thread;
};
