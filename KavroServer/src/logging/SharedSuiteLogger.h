#pragma once

#include "KavroSuite/ILogger.h"

#include <cstdarg>
#include <string>

namespace Poco
{
class Logger;
}

// The suite library's logger: formats the library's printf-style messages and
// writes them to the application logger, so they go through the same channels,
// levels and formatters as the server's own messages.
//
// Suite level to priority: debug 7, info 6, warning 4, error 3; any other level
// value is never written.
class SharedSuiteLogger : public Kavro::ILogger
{
public:
    void log(Kavro::LogLevel level, std::string format, const char* file, const char* function, int line,
             ...) override;

    // True when 'logger' would pass a message of the level's priority.
    static bool loggingEnabled(Poco::Logger& logger, Kavro::LogLevel level);

    // The framework priority of a suite level (information for unknown levels).
    static int priorityOf(Kavro::LogLevel level);

    // The work of log() on any logger: filter, format, write.
    static void logTo(Poco::Logger& logger, Kavro::LogLevel level, const std::string& format, const char* file,
                      int line, va_list args);

    // printf-style formatting into a buffer of twice the format's length, with
    // one second pass at the exact size when that is too small. Returns the
    // result of the last vsnprintf (negative on a formatting error).
    static int formatMessage(const std::string& format, va_list args, std::string& text);
};
