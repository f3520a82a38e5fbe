#pragma once

#include <Poco/Mutex.h>
#include <Poco/Timestamp.h>
#include <Poco/Util/Timer.h>

#include <functional>
#include <memory>

// Runs a task once at a given instant on a thread of its own. Replaceable
// so that tests can fire the tasks themselves.
class RetryTimer
{
public:
    virtual ~RetryTimer() = default;
    virtual void schedule(const Poco::Timestamp& at, std::function<void()> task) = 0;
    // Drops the pending tasks; a task that is running is waited for.
    virtual void cancel() = 0;
};

// The framework's timer. Its thread starts with the first task, not at
// construction: the application object is made before a daemon forks, and a
// thread does not survive the fork. Destruction cancels pending tasks and
// waits for a running one.
class PocoRetryTimer : public RetryTimer
{
public:
    void schedule(const Poco::Timestamp& at, std::function<void()> task) override;
    void cancel() override;

private:
    Poco::FastMutex m_mutex;
    std::unique_ptr<Poco::Util::Timer> m_timer; // made by the first schedule
};
