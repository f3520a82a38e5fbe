#pragma once

#include <Poco/AtomicCounter.h>
#include <Poco/NotificationQueue.h>
#include <Poco/Runnable.h>
#include <Poco/SharedPtr.h>

#include <atomic>
#include <mutex>
#include <vector>

class TracerouteRunner;

// Runs queued traceroute jobs. One object runs on every thread of the traceroute pool;
// each thread takes one job at a time from the shared queue.
class TracerouteDispatcher : public Poco::Runnable
{
public:
    explicit TracerouteDispatcher(Poco::NotificationQueue& queue);
    ~TracerouteDispatcher() override;

    void run() override;
    // Jobs being run now.
    int activeCount() const { return m_activeCount.value(); }

    // Shutdown: waiting jobs are dropped, running ones stop at their next probe and every
    // thread leaves its loop. Threads that take up the dispatcher afterwards end at once.
    void stop();

private:
    bool stopping() const;
    void track(const Poco::SharedPtr<TracerouteRunner>& runner);
    void untrack(const Poco::SharedPtr<TracerouteRunner>& runner);

    Poco::AtomicCounter m_activeCount;
    Poco::NotificationQueue& m_queue;
    std::atomic<bool> m_stopping{false};
    std::mutex m_runningMutex;
    std::vector<Poco::SharedPtr<TracerouteRunner>> m_running;
};
