#pragma once

#include <string>
#include <utility>

#include "KavroSuite/Error.h"

namespace Kavro {

// Result of an operation that can fail. Test `success` first; `value` is meaningful only
// on success (the value-initialised T otherwise), `error` describes a failure.
//
// The successful result is made with ok(): C++ does not allow a static member function
// to share its name with the `success` field.
template <typename T>
class OpResult {
public:
    OpResult(bool success, const T& value, const Error& error)
        : success(success), value(value), error(error) {}

    // success true, the value, and the error (0, "", general).
    static OpResult ok(T value) {
        return OpResult(true, std::move(value), Error(0, std::string(), kErrorTypeGeneral));
    }

    // success false, the value-initialised T, and the error (code, message, general).
    static OpResult failure(int code, std::string message) {
        return OpResult(false, T(), Error(code, std::move(message), kErrorTypeGeneral));
    }

    // success false, the value-initialised T, and a copy of the given error.
    static OpResult failure(const Error& error) { return OpResult(false, T(), Error(error)); }

    bool success;
    T value;
    Error error;

private:
    OpResult(bool ok, T&& v, Error&& e) : success(ok), value(std::move(v)), error(std::move(e)) {}
};

}  // namespace Kavro
