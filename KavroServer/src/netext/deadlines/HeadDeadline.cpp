/*
 * Gives a head's next receive what is left before its deadline, at least LEAST.
 */
#include "netext/deadlines/HeadDeadline.h"

#include <algorithm>

std::chrono::milliseconds HeadDeadline::left(Clock::time_point now) const
{
    if (now >= m_at)
        return LEAST;
    // Rounded up, so a receive never stops short: 2.3 ms left waits 3 ms.
    return std::max(LEAST, std::chrono::ceil<std::chrono::milliseconds>(m_at - now));
}
