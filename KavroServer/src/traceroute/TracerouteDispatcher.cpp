#include "traceroute/TracerouteDispatcher.h"

#include "app/KavroServer.h"

void TracerouteDispatcher::run()
{
    (void)m_queue;
    poco_debug(logger(), "Traceroute dispatcher: traceroutes are not available in this build.");
}
