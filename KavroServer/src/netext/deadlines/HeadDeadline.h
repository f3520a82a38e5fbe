#pragma once

#include <chrono>

// A request head (an HTTP head, a line of the line protocol) must be whole
// within the receive time-out of its first byte, however its bytes trickle
// in: each receive of it may wait only what is left of that time, not the
// whole time-out again.
class HeadDeadline
{
public:
    using Clock = std::chrono::steady_clock;

    // The least a receive is given: a receive time-out of zero would mean
    // no time-out at all.
    static constexpr std::chrono::milliseconds LEAST{1};

    HeadDeadline(Clock::time_point firstByte, std::chrono::milliseconds receiveTimeout)
        : m_at(firstByte + receiveTimeout)
    {
    }

    Clock::time_point at() const { return m_at; }
    bool passed(Clock::time_point now) const { return now >= m_at; }
    // What a receive started at now may wait: the time left, rounded up to
    // whole milliseconds, at least LEAST.
    std::chrono::milliseconds left(Clock::time_point now) const;

private:
    Clock::time_point m_at;
};
