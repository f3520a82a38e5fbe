#include "netext/outbound/ExchangeDeadline.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <utility>

namespace
{
// The shortest wait handed out, and the unit waits are rounded up to: a
// socket time-out of 0 would mean none.
const Poco::Timespan::TimeDiff kShortestWaitMicroseconds = 1000;
// The wait of an exchange that nothing bounds.
const Poco::Timespan::TimeDiff kUnboundedWaitMicroseconds = Poco::Timespan::DAYS;
} // namespace

ExchangeDeadline::ExchangeDeadline(Clock::time_point end, const Poco::Timespan& stepLimit,
                                   std::function<bool()> cancelled)
    : m_end(end), m_stepLimit(stepLimit), m_cancelled(std::move(cancelled))
{
}

void ExchangeDeadline::throwIfEnded() const
{
    if (m_cancelled && m_cancelled())
        throw Poco::Exception("the outbound request was cancelled");
    if (m_end != Clock::time_point::max() && Clock::now() >= m_end)
        throw Poco::TimeoutException("the outbound request did not end within its time-out");
}

Poco::Timespan ExchangeDeadline::nextWait() const
{
    throwIfEnded();
    Poco::Timespan::TimeDiff wait = m_stepLimit > 0 ? m_stepLimit.totalMicroseconds() : kUnboundedWaitMicroseconds;
    if (m_end != Clock::time_point::max())
    {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(m_end - Clock::now()).count();
        wait = std::min<Poco::Timespan::TimeDiff>(wait, left);
    }
    // Whole milliseconds, rounded up (a poll counts in them): a wait for
    // what is left ends past the end, never just before it.
    wait = (wait + kShortestWaitMicroseconds - 1) / kShortestWaitMicroseconds * kShortestWaitMicroseconds;
    return Poco::Timespan(std::max(wait, kShortestWaitMicroseconds));
}
