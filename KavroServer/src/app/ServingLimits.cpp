/*
 * Turns serving settings into working limits, replacing unset values with defaults and keeping
 * derived limits inside fixed bounds.
 */
#include "app/ServingLimits.h"

#include <algorithm>

int workerPoolCapacity(int configured)
{
    const int capacity = configured < 1 ? 30000 : configured;
    return std::max(capacity, 2);
}

int workerStackSize(int configured)
{
    return configured < 1 ? 102400 : configured;
}

int maxConnectionsPerIp(int configured, int capacity)
{
    // Example: configured 100 with capacity 30000 gives min(100, 3000) = 100; configured 20 is
    // raised to the floor of 50.
    return std::max(50, std::min(configured, capacity / 10));
}

int listenBacklog(int configured)
{
    return configured < 1 ? 4096 : configured;
}

rlim_t openFileTarget(int capacity, rlim_t soft, rlim_t hard)
{
    // Example: capacity 30000, soft 1024 and hard 65536 give 31024; an unlimited soft limit is
    // returned unchanged.
    const rlim_t wanted = static_cast<rlim_t>(std::max(capacity, 0)) + 1024;
    if (soft != RLIM_INFINITY && wanted > soft)
        return hard == RLIM_INFINITY ? wanted : std::min(wanted, hard);
    return soft;
}
