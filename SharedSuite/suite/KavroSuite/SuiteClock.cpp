/*
 * Reads wall or monotonic microseconds from a system clock according to the stored type, pairs
 * that reading with the epoch time, and formats seconds as UTC ISO 8601 text.
 */
#include "KavroSuite/SuiteClock.h"

#include <ctime>

namespace Kavro {

SuiteClock::SuiteClock(SuiteClockType type, boost::shared_ptr<ISystemClock> clock)
    : m_type(type), m_clock(std::move(clock)) {}

uint64_t SuiteClock::getElapsedMicroSeconds() {
    // Only type 1 reads the wall clock; any other value, including values with no name, reads the
    // monotonic clock.
    if (m_type == SuiteClockTypeWall) {
        return m_clock->getCurrentTimeMicroSeconds();
    }
    return m_clock->getMonotonicMicroSeconds();
}

std::pair<uint64_t, uint64_t> SuiteClock::now() {
    // Epoch milliseconds times 1000 keep only millisecond resolution: 1234 ms become 1234000,
    // never 1234567.
    const uint64_t epochMicros = static_cast<uint64_t>(m_clock->getEpochTime()) * 1000u;
    const uint64_t elapsed = getElapsedMicroSeconds();
    return std::make_pair(elapsed, epochMicros);
}

SuiteClockType SuiteClock::getClockType() const { return m_type; }

std::string SuiteClock::getMonotonicClockType() {
    // A type other than 1 or 2 reads the monotonic clock in getElapsedMicroSeconds but still gets
    // an empty name here.
    if (m_type == SuiteClockTypeMonotonic) {
        return m_clock->getMonotonicClockType();
    }
    return std::string();
}

std::string SuiteClock::formatISO8601date(int64_t secondsSinceEpoch) {
    const time_t value = static_cast<time_t>(secondsSinceEpoch);
    struct tm broken = {};
    if (gmtime_r(&value, &broken) == nullptr) {
        return std::string();
    }
    char buffer[40] = {0};
    // strftime returns 0 when the text does not fit; time 0 formats as "1970-01-01T00:00:00Z".
    if (strftime(buffer, sizeof(buffer), "%Y-%m-%dT%H:%M:%SZ", &broken) == 0) {
        return std::string();
    }
    return std::string(buffer);
}

// time(nullptr) supplies the current wall-clock second.
std::string SuiteClock::formatISO8601date() { return formatISO8601date(static_cast<int64_t>(time(nullptr))); }

}  // namespace Kavro
