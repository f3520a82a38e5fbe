#include "app/IdleThreadCollector.h"

IdleThreadCollector::IdleThreadCollector(Poco::ThreadPool& pool, std::chrono::milliseconds interval)
    : m_pool(pool)
    , m_interval(interval)
    , m_thread([this] { run(); })
{
}

IdleThreadCollector::~IdleThreadCollector()
{
    stop();
}

void IdleThreadCollector::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = true;
        m_wake.notify_all();
    }
    if (m_thread.joinable())
        m_thread.join();
}

void IdleThreadCollector::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_wake.wait_for(lock, m_interval, [this] { return m_stopped; }))
    {
        lock.unlock();
        // Releases the threads idle for longer than the pool's idle time,
        // down to its minimum.
        m_pool.collect();
        lock.lock();
    }
}
