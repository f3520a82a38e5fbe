/*
 * Queries and restarts jemalloc's background thread through mallctl; without mallctl both
 * functions return false.
 */
#include "app/AllocatorBackgroundThread.h"

#include "app/AllocatorControl.h"

namespace
{
bool flag(const char* name)
{
    bool value = false;
    std::size_t length = sizeof(value);
    return mallctl && mallctl(name, &value, &length, nullptr, 0) == 0 && value;
}
} // namespace

namespace AllocatorBackgroundThread
{
bool running()
{
    return flag("background_thread");
}

bool resume()
{
    // Without the startup option the thread stays off; a thread that already runs counts as
    // success.
    if (!flag("opt.background_thread"))
        return false;
    bool on = true;
    return running() || mallctl("background_thread", nullptr, nullptr, &on, sizeof(on)) == 0;
}
} // namespace AllocatorBackgroundThread
