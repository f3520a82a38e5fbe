/*
 * Builds error values from errno codes, compares them field by field and writes them to the
 * installed logger at warning or error level.
 */
#include "KavroSuite/Error.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "KavroSuite/ILogger.h"

namespace Kavro {

namespace {

// Both variants of strerror_r: the GNU one returns the text (possibly a static one), the
// POSIX one fills the buffer and returns 0 on success.
[[maybe_unused]] const char* strerrorResult(const char* text, const char*) { return text; }
// Overload resolution on strerror_r's return type picks this variant for the POSIX form; a
// non-zero result means no text was written, so errnoText falls back to a generic message.
[[maybe_unused]] const char* strerrorResult(int rc, const char* buffer) {
    return rc == 0 ? buffer : nullptr;
}

}  // namespace

Error::Error(int code, std::string message, KavroErrorType type)
    : code(code), message(std::move(message)), type(type) {}

bool Error::operator==(const Error& other) const {
    return code == other.code && message == other.message && type == other.type;
}

std::string Error::errnoText(int errnum) {
    char buffer[256] = {0};
    // The buffer starts zeroed; the GNU form may ignore it and return its own text instead.
    const char* text = strerrorResult(strerror_r(errnum, buffer, sizeof(buffer)), buffer);
    if (text == nullptr) {
        return "Unknown error " + std::to_string(errnum);
    }
    return std::string(text);
}

Error Error::fromErrno(int errnum) {
    // Zero gives an empty message rather than the system's text for 0, so this value equals the
    // no-error value INameResolver starts with.
    if (errnum == 0) {
        return Error(0, std::string(), kErrorTypeGeneral);
    }
    return Error(errnum, errnoText(errnum), kErrorTypeGeneral);
}

Error Error::fromErrno() { return fromErrno(errno); }

void Error::warn(const std::string& prefix) const {
    const std::string shown = prefix.empty() ? std::string("Warning") : prefix;
    KAVRO_LOG(LogLevelWarning, "%s: [%d] %s", shown.c_str(), code, message.c_str());
}

void Error::log(const std::string& prefix) const {
    const std::string shown = prefix.empty() ? std::string("Error") : prefix;
    KAVRO_LOG(LogLevelError, "%s: [%d] %s", shown.c_str(), code, message.c_str());
}

}  // namespace Kavro
