/*
 * Runs one thread that takes timed readings from upload recorders kept in a min-heap ordered by
 * due instant. schedule adds entries and starts the thread on first use. run waits for the
 * earliest entry, calls its recorder's sample outside the lock, and requeues it at the returned
 * instant until the series reports its end. stop sets the flag, takes the queue and thread out
 * under the lock, and joins outside it.
 */
#include "session/UploadStatsSampler.h"

#include "session/UploadStatsRecorder.h"

#include <system_error>
#include <utility>

UploadStatsSampler::~UploadStatsSampler()
{
    stop();
}

bool UploadStatsSampler::schedule(std::shared_ptr<UploadStatsRecorder> recorder, Clock::time_point due)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopped)
        return false;
    if (!m_thread.joinable())
    {
        try
        {
            m_thread = std::thread([this] { run(); });
        }
        catch (const std::system_error&)
        {
            return false;
        }
    }
    // The thread sleeps only until the current top's instant, so it needs waking only when the new
    // entry comes earlier.
    const bool earliest = m_queue.empty() || due < m_queue.top().due;
    m_queue.push(Entry{due, std::move(recorder)});
    if (earliest)
        m_wake.notify_one();
    return true;
}

void UploadStatsSampler::stop()
{
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> dropped;
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = true;
        std::swap(dropped, m_queue);
        std::swap(thread, m_thread);
        m_wake.notify_all();
    }
    // The join happens outside the lock because run needs the lock to see the stop flag and leave
    // its loop.
    if (thread.joinable())
        thread.join();
    // Recorders are released here, outside the lock: the last one ends its series.
}

std::size_t UploadStatsSampler::queued() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.size();
}

void UploadStatsSampler::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopped)
    {
        if (m_queue.empty())
        {
            m_wake.wait(lock);
            continue;
        }
        const Clock::time_point due = m_queue.top().due;
        if (Clock::now() < due)
        {
            m_wake.wait_until(lock, due);
            continue;
        }
        Entry entry = m_queue.top();
        m_queue.pop();
        lock.unlock();
        // The reading and the release of a finished recorder happen outside
        // the lock, so that schedules never wait for a series.
        const Clock::time_point next = entry.recorder->sample();
        if (next == Clock::time_point::max())
            entry.recorder.reset();
        lock.lock();
        // After stop a series is not requeued, and its recorder is released outside the lock.
        if (entry.recorder && !m_stopped)
            m_queue.push(Entry{next, std::move(entry.recorder)});
        else if (entry.recorder)
        {
            lock.unlock();
            entry.recorder.reset();
            lock.lock();
        }
    }
}
