#pragma once

#include <Poco/Timespan.h>

#include <chrono>
#include <functional>

// The time one outbound exchange may still take, from its connect to the end
// of its answer: one end for the whole exchange, however its peer paces its
// bytes, and a limit for each single wait within it. A cancel ends the
// exchange as well.
class ExchangeDeadline
{
public:
    using Clock = std::chrono::steady_clock;

    // end: the instant the exchange ends at the latest (Clock::time_point::max()
    // for none); stepLimit: the longest single wait (0 for none); cancelled:
    // true once the exchange is cancelled, asked from the exchange's thread.
    ExchangeDeadline(Clock::time_point end, const Poco::Timespan& stepLimit, std::function<bool()> cancelled);

    // How long the next wait may last: the step limit or what is left of the
    // exchange, whichever is less (never 0, which a socket reads as "no
    // time-out"; a day when neither bounds it). Throws as throwIfEnded() once
    // the exchange has ended.
    Poco::Timespan nextWait() const;
    // Throws Poco::Exception "the outbound request was cancelled" once
    // cancelled, Poco::TimeoutException once the end has passed. Called after
    // a step that failed or found the end of the stream, it names the cause.
    void throwIfEnded() const;

private:
    Clock::time_point m_end;
    Poco::Timespan m_stepLimit;
    std::function<bool()> m_cancelled;
};
