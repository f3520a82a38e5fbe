#include "app/AllocatorThreadCacheOff.h"

#include "app/AllocatorControl.h"

namespace
{
const char* const ENABLED = "thread.tcache.enabled";

bool setCache(bool on)
{
    return mallctl && mallctl(ENABLED, nullptr, nullptr, &on, sizeof(on)) == 0;
}
} // namespace

AllocatorThreadCacheOff::AllocatorThreadCacheOff()
    : m_wasOn(cacheOn())
{
    // Turning it off gives what it holds back to the shared arenas.
    if (m_wasOn)
        setCache(false);
}

AllocatorThreadCacheOff::~AllocatorThreadCacheOff()
{
    if (m_wasOn)
        setCache(true);
}

bool AllocatorThreadCacheOff::cacheOn()
{
    bool on = false;
    std::size_t length = sizeof(on);
    return mallctl && mallctl(ENABLED, &on, &length, nullptr, 0) == 0 && on;
}
