#pragma once

#include <Poco/Timestamp.h>
#include <Poco/Util/Timer.h>

#include <functional>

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

// The framework's timer: its thread starts at construction; destruction
// cancels pending tasks and waits for a running one.
class PocoRetryTimer : public RetryTimer
{
public:
    void schedule(const Poco::Timestamp& at, std::function<void()> task) override;
    void cancel() override;

private:
    Poco::Util::Timer m_timer;
};
