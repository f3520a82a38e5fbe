/*
 * Wraps a shared traceroute runner as a queue notification. run forwards to the runner and throws
 * Poco::NullPointerException when the pointer is empty, which the dispatcher catches and logs.
 */
#include "traceroute/TracerouteNotification.h"

#include "traceroute/TracerouteRunner.h"

#include <Poco/Exception.h>

TracerouteNotification::TracerouteNotification(const Poco::SharedPtr<TracerouteRunner>& runner)
    : m_runner(runner)
{
}

TracerouteNotification::~TracerouteNotification() = default;

std::string TracerouteNotification::name() const
{
    return "TRACEROUTE_RUNNER_NOTIFICATION";
}

void TracerouteNotification::run()
{
    if (!m_runner)
        throw Poco::NullPointerException("traceroute notification without a runner");
    m_runner->run();
}
