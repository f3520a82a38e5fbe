/*
 * Implements the clock operations on top of the platform hooks _getCurrentTimeMicroSeconds,
 * _getMonotonicMicroSeconds and _localtime. Wall-clock microseconds also feed the local timestamp
 * text.
 */
#include "KavroSuite/SystemClockBase.h"

#include <boost/format.hpp>
#include <boost/make_shared.hpp>

namespace Kavro {

const std::string SystemClockBase::kClockMonotonic = "get_clock:monotonic";
const std::string SystemClockBase::kClockTimeOfDay = "gettimeofday";

uint64_t SystemClockBase::getCurrentTimeMicroSeconds() { return _getCurrentTimeMicroSeconds(); }

uint64_t SystemClockBase::getMonotonicMicroSeconds() { return _getMonotonicMicroSeconds(nullptr); }

std::string SystemClockBase::getMonotonicClockType() {
    // A non-null holder lets the hook name its source; if the hook resets the pointer, the result
    // is an empty string.
    boost::shared_ptr<std::string> source = boost::make_shared<std::string>();
    _getMonotonicMicroSeconds(&source);
    return source ? *source : std::string();
}

std::string SystemClockBase::getCurrentTimeStamp(bool withMilliseconds) {
    const uint64_t now = getCurrentTimeMicroSeconds();
    const int64_t seconds = static_cast<int64_t>(now / 1000000);
    // For example, now = 5,123,456 µs gives 5 seconds and (5123 % 1000) = 123 ms, printed "%03d"
    // as ".123"; 7 ms becomes ".007".
    const int milliseconds = static_cast<int>((now / 1000) % 1000);

    struct tm broken = {};
    _localtime(&broken, &seconds);
    char buffer[100] = {0};
    // strftime returns 0 when the text does not fit, and the buffer is then emptied.
    if (strftime(buffer, sizeof(buffer), "%F %T", &broken) == 0) {
        buffer[0] = '\0';
    }
    if (!withMilliseconds) {
        return std::string(buffer);
    }
    return (boost::format("%s.%03d") % buffer % milliseconds).str();
}

}  // namespace Kavro
