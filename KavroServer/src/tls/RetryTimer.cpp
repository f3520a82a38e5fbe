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
    m_timer.schedule(new FunctionTask(std::move(task)), at);
}

void PocoRetryTimer::cancel()
{
    m_timer.cancel(true);
}
