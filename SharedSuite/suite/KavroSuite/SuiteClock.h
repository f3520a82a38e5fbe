#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <boost/shared_ptr.hpp>

#include "KavroSuite/ISystemClock.h"

namespace Kavro {

enum SuiteClockType : int32_t {
    SuiteClockTypeWall = 1,
    SuiteClockTypeMonotonic = 2,
};

// The clock that timing code holds: elapsed time from the wall clock (type 1) or the
// monotonic clock (every other type).
class SuiteClock {
public:
    SuiteClock(SuiteClockType type, boost::shared_ptr<ISystemClock> clock);
    virtual ~SuiteClock() = default;

    uint64_t getElapsedMicroSeconds();
    // (elapsed microseconds, epoch milliseconds * 1000); the epoch time is read first.
    std::pair<uint64_t, uint64_t> now();
    SuiteClockType getClockType() const;
    // The monotonic source name for type 2, empty otherwise.
    std::string getMonotonicClockType();

    // UTC "%Y-%m-%dT%H:%M:%SZ"; empty when formatting fails.
    static std::string formatISO8601date(int64_t secondsSinceEpoch);
    static std::string formatISO8601date();

private:
    SuiteClockType m_type;
    boost::shared_ptr<ISystemClock> m_clock;
};

}  // namespace Kavro
