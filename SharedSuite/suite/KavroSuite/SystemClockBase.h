#pragma once

#include <ctime>

#include <boost/shared_ptr.hpp>

#include "KavroSuite/ISystemClock.h"

namespace Kavro {

// Platform-independent clock operations over three platform hooks.
class SystemClockBase : public ISystemClock {
public:
    static const std::string kClockMonotonic;  // "get_clock:monotonic"
    static const std::string kClockTimeOfDay;  // "gettimeofday"

    uint64_t getCurrentTimeMicroSeconds() override;
    std::string getCurrentTimeStamp(bool withMilliseconds) override;
    uint64_t getMonotonicMicroSeconds() override;
    std::string getMonotonicClockType() override;

    // Local broken-down time of the given epoch seconds.
    virtual void _localtime(struct tm* result, const int64_t* seconds) = 0;
    virtual uint64_t _getCurrentTimeMicroSeconds() = 0;
    // Monotonic microseconds; when source is not null it receives the name of the source used.
    virtual uint64_t _getMonotonicMicroSeconds(boost::shared_ptr<std::string>* source) = 0;
};

}  // namespace Kavro
