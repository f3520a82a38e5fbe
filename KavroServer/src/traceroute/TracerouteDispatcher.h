#pragma once

#include <Poco/NotificationQueue.h>
#include <Poco/Runnable.h>

#include <atomic>

// Runs queued traceroute jobs. Traceroutes are not part of this build yet:
// the dispatcher ends at once and the queue stays empty.
class TracerouteDispatcher : public Poco::Runnable
{
public:
    explicit TracerouteDispatcher(Poco::NotificationQueue& queue) : m_queue(queue) {}
    void run() override;
    int activeCount() const { return m_activeCount.load(); }

private:
    Poco::NotificationQueue& m_queue;
    std::atomic<int> m_activeCount{0};
};
