#pragma once

#include <cstdint>
#include <string>

namespace Kavro {

// Time source of the library.
class ISystemClock {
public:
    virtual ~ISystemClock() = default;
    // Wall-clock microseconds since the Unix epoch.
    virtual uint64_t getCurrentTimeMicroSeconds() = 0;
    // Local date and time ("2021-11-30 20:27:05", optionally with ".mmm").
    virtual std::string getCurrentTimeStamp(bool withMilliseconds) = 0;
    // Monotonic microseconds, arbitrary origin.
    virtual uint64_t getMonotonicMicroSeconds() = 0;
    // Wall-clock milliseconds since the Unix epoch.
    virtual int64_t getEpochTime() = 0;
    // Name of the source behind getMonotonicMicroSeconds.
    virtual std::string getMonotonicClockType() = 0;
};

}  // namespace Kavro
