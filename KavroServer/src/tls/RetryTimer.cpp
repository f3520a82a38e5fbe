#include "tls/RetryTimer.h"

#include <Poco/Util/TimerTask.h>

namespace
{
class FunctionTask : public Poco::Util::TimerTask
{
public:
    explicit FunctionTask(std::function<void()> task) : m_task(std::move(task)) {}
    void run() override { m_task(); }

private:
    std::function<void()> m_task;
};
} // namespace

void PocoRetryTimer::schedule(const Poco::Timestamp& at, std::function<void()> task)
{
    Poco::FastMutex::ScopedLock lock(m_mutex);
    if (!m_timer)
        m_timer = std::make_unique<Poco::Util::Timer>();
    m_timer->schedule(new FunctionTask(std::move(task)), at);
}

void PocoRetryTimer::cancel()
{
    Poco::Util::Timer* timer = nullptr;
    {
        Poco::FastMutex::ScopedLock lock(m_mutex);
        timer = m_timer.get();
    }
    // Not under the lock: a running task may still schedule (and is refused
    // by its owner at shutdown). The timer lives as long as this object.
    if (timer)
        timer->cancel(true);
}
