#include "traceroute/TracerouteDispatcher.h"

#include "app/KavroServer.h"
#include "app/KavroTools.h"
#include "traceroute/TracerouteNotification.h"
#include "traceroute/TracerouteRunner.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>

#include <algorithm>
#include <typeinfo>

namespace
{
// How long an idle thread waits before it looks at the stop flag again. Shutdown wakes
// waiting threads at once; this only bounds the case of a thread that was between two
// waits when the wake-up came.
const long kIdleWaitMs = 250;
} // namespace

TracerouteDispatcher::TracerouteDispatcher(Poco::NotificationQueue& queue)
    : m_queue(queue)
{
}

TracerouteDispatcher::~TracerouteDispatcher() = default;

bool TracerouteDispatcher::stopping() const
{
    return m_stopping.load() || KavroTools::areThreadsExit();
}

void TracerouteDispatcher::run()
{
    while (!stopping())
    {
        Poco::AutoPtr<Poco::Notification> notification(m_queue.waitDequeueNotification(kIdleWaitMs));
        if (!notification)
            continue;
        auto* job = dynamic_cast<TracerouteNotification*>(notification.get());
        if (!job)
            break;
        ++m_activeCount;
        track(job->runner());
        try
        {
            job->run();
        }
        catch (const Poco::Exception& e)
        {
            poco_warning_f2(logger(), "Traceroute Failed: Poco exception caught: [%?d] %s", e.code(), e.displayText());
        }
        catch (const std::exception& e)
        {
            const char* what = e.what();
            poco_warning_f1(logger(), "Traceroute Failed: Exception caught: %s",
                            std::string(what ? what : typeid(e).name()));
        }
        catch (...)
        {
            poco_warning(logger(), "Traceroute Failed: Unknown exception.");
        }
        untrack(job->runner());
        --m_activeCount;
    }
    poco_trace(logger(), "Exiting traceroute runner dispatcher thread.");
}

void TracerouteDispatcher::stop()
{
    m_stopping = true;
    m_queue.clear();
    {
        std::lock_guard<std::mutex> guard(m_runningMutex);
        for (auto& runner : m_running)
            runner->stop();
    }
    m_queue.wakeUpAll();
}

void TracerouteDispatcher::track(const Poco::SharedPtr<TracerouteRunner>& runner)
{
    if (!runner)
        return;
    std::lock_guard<std::mutex> guard(m_runningMutex);
    m_running.push_back(runner);
    // A job taken just as the stop came must not run a full trace.
    if (m_stopping.load())
        m_running.back()->stop();
}

void TracerouteDispatcher::untrack(const Poco::SharedPtr<TracerouteRunner>& runner)
{
    std::lock_guard<std::mutex> guard(m_runningMutex);
    const auto found = std::find(m_running.begin(), m_running.end(), runner);
    if (found != m_running.end())
        m_running.erase(found);
}
