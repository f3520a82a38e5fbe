#pragma once

#include <cstdint>
#include <string>

namespace Kavro {

// Kind of an error. Every error the library creates is of the general kind; the other
// values are reserved.
enum KavroErrorType : int32_t {
    kErrorTypeUnknown = 0,
    kErrorTypeGeneral = 2,
};

// An error value: an errno-style code (0 means no error; errno values, resolver statuses
// or -1 for the library's own failures), a readable message and the kind.
class Error {
public:
    Error(int code, std::string message, KavroErrorType type = kErrorTypeGeneral);

    bool operator==(const Error& other) const;
    bool operator!=(const Error& other) const { return !(*this == other); }

    // (errnum, system text, general) for a non-zero errnum; (0, "", general) for 0.
    static Error fromErrno(int errnum);
    // fromErrno of the calling thread's errno: call right after the failing system call.
    static Error fromErrno();

    // Thread-safe system text for an errno value (the same texts strerror gives).
    static std::string errnoText(int errnum);

    // Log "<prefix>: [<code>] <message>" at warning / error level when a logger is installed.
    // An empty prefix becomes "Warning" / "Error".
    void warn(const std::string& prefix) const;
    void log(const std::string& prefix) const;

    int code;
    std::string message;
    KavroErrorType type;
};

}  // namespace Kavro

// Every user of an error value also handles operation results.
#include "KavroSuite/OpResult.h"
