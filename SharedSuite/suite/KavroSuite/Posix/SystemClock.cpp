/*
 * Reads the wall clock in microseconds from gettimeofday, derives epoch milliseconds from it,
 * turns seconds into local broken-down time, and reads the monotonic clock, falling back to the
 * wall clock and reporting which source answered.
 */
#include "KavroSuite/Posix/SystemClock.h"

#include <sys/time.h>
#include <time.h>

#include <boost/make_shared.hpp>

namespace Kavro {
namespace Posix {

int64_t SystemClock::getEpochTime() {
    // Divides in double and then truncates toward zero, so 1500 microseconds give 1 millisecond.
    return static_cast<int64_t>(static_cast<double>(_getCurrentTimeMicroSeconds()) / 1000.0);
}

void SystemClock::_localtime(struct tm* result, const int64_t* seconds) {
    const time_t value = static_cast<time_t>(*seconds);
    localtime_r(&value, result);
}

uint64_t SystemClock::_getCurrentTimeMicroSeconds() {
    struct timeval now = {};
    gettimeofday(&now, nullptr);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_usec);
}

uint64_t SystemClock::_getMonotonicMicroSeconds(boost::shared_ptr<std::string>* source) {
    struct timespec now = {};
    if (clock_gettime(CLOCK_MONOTONIC, &now) == 0) {
        if (source != nullptr) {
            *source = boost::make_shared<std::string>(kClockMonotonic);
        }
        // Nanoseconds are truncated to whole microseconds, so 1999 ns count as 1.
        return static_cast<uint64_t>(now.tv_sec) * 1000000u +
               static_cast<uint64_t>(now.tv_nsec) / 1000u;
    }
    // Reached only when clock_gettime fails: the wall-clock reading is returned and the source
    // name says so.
    if (source != nullptr) {
        *source = boost::make_shared<std::string>(kClockTimeOfDay);
    }
    return _getCurrentTimeMicroSeconds();
}

}  // namespace Posix
}  // namespace Kavro
