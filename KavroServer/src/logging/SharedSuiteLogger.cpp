/*
 * Bridges the suite library's printf-style log calls to the application's Poco logger. log
 * captures the variadic arguments and hands them to logTo. logTo checks the logger's level first,
 * so disabled messages are never formatted. It then formats with formatMessage and writes a
 * message with the caller's file and line at the mapped priority.
 */
#include "logging/SharedSuiteLogger.h"

#include "app/KavroServer.h"

#include <Poco/Logger.h>
#include <Poco/Message.h>

#include <cstdio>
#include <vector>

void SharedSuiteLogger::log(Kavro::LogLevel level, std::string format, const char* file, const char* /*function*/,
                            int line, ...)
{
    va_list args;
    va_start(args, line);
    try
    {
        logTo(logger(), level, format, file, line, args);
    }
    catch (...)
    {
        // va_end must run on every path, so an exception from logTo is caught only to end the
        // list, then rethrown.
        va_end(args);
        throw;
    }
    va_end(args);
}

bool SharedSuiteLogger::loggingEnabled(Poco::Logger& logger, Kavro::LogLevel level)
{
    // Poco priorities grow with verbosity, so a message passes when its number is at most the
    // logger's level; debug (7) passes a logger set to 7 or 8.
    return priorityOf(level) <= logger.getLevel();
}

int SharedSuiteLogger::priorityOf(Kavro::LogLevel level)
{
    switch (level)
    {
    case Kavro::LogLevelDebug: return Poco::Message::PRIO_DEBUG;
    case Kavro::LogLevelInfo: return Poco::Message::PRIO_INFORMATION;
    case Kavro::LogLevelWarning: return Poco::Message::PRIO_WARNING;
    case Kavro::LogLevelError: return Poco::Message::PRIO_ERROR;
    default: return Poco::Message::PRIO_INFORMATION;
    }
}

void SharedSuiteLogger::logTo(Poco::Logger& logger, Kavro::LogLevel level, const std::string& format,
                              const char* file, int line, va_list args)
{
    // An unknown level is filtered here at the information priority, and is skipped by the switch
    // below only after formatting.
    if (!loggingEnabled(logger, level))
        return;

    std::string text;
    if (formatMessage(format, args, text) < 0)
    {
        logger.warning("Failed to format log message due to snprintf error.");
        return;
    }

    switch (level)
    {
    case Kavro::LogLevelDebug:
    case Kavro::LogLevelInfo:
    case Kavro::LogLevelWarning:
    case Kavro::LogLevelError:
        break;
    default:
        return; // only the four single-bit levels are written
    }
    const auto priority = static_cast<Poco::Message::Priority>(priorityOf(level));
    logger.log(Poco::Message(logger.name(), text, priority, file, line));
}

int SharedSuiteLogger::formatMessage(const std::string& format, va_list args, std::string& text)
{
    // Example: format "%s" gets capacity 4. With argument "hello", vsnprintf returns 5, so a
    // second pass uses capacity 6. An empty format gives capacity 0, where vsnprintf writes
    // nothing and returns the needed length.
    std::size_t capacity = format.size() * 2;
    std::vector<char> buffer(capacity, '\0');
    va_list attempt;
    // Each pass uses its own copy, because a va_list cannot be reused after vsnprintf has consumed
    // it.
    va_copy(attempt, args);
    int result = std::vsnprintf(buffer.data(), capacity, format.c_str(), attempt);
    va_end(attempt);
    if (result >= 0 && static_cast<std::size_t>(result) >= capacity)
    {
        capacity = static_cast<std::size_t>(result) + 1;
        buffer.assign(capacity, '\0');
        va_copy(attempt, args);
        result = std::vsnprintf(buffer.data(), capacity, format.c_str(), attempt);
        va_end(attempt);
    }
    if (result < 0)
        return result;
    text.assign(buffer.data(), static_cast<std::size_t>(result));
    return result;
}
