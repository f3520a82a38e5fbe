#pragma once

#include "KavroSuite/SystemClockBase.h"

namespace Kavro {
namespace Posix {

// Wall clock from gettimeofday, monotonic clock from CLOCK_MONOTONIC (the wall clock
// stands in when the monotonic clock fails).
class SystemClock : public SystemClockBase {
public:
    int64_t getEpochTime() override;

    void _localtime(struct tm* result, const int64_t* seconds) override;
    uint64_t _getCurrentTimeMicroSeconds() override;
    uint64_t _getMonotonicMicroSeconds(boost::shared_ptr<std::string>* source) override;
};

}  // namespace Posix
}  // namespace Kavro
