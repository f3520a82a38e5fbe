#pragma once

#include <Poco/Timestamp.h>

#include <string>

// The HTTP date text of a moment (second resolution, GMT), as the framework's
// HTTPResponse::setDate writes it. Kept per thread for the current second, so
// that the many answers of one second format it once.
const std::string& httpDate(const Poco::Timestamp& moment);
