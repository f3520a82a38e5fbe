#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <boost/shared_ptr.hpp>

namespace Kavro {

// Bit-flag log levels; only single bits are used as levels.
enum LogLevel : uint32_t {
    LogLevelDebug = 1,
    LogLevelInfo = 2,
    LogLevelWarning = 4,
    LogLevelError = 8,
};

namespace Metrics {

// Analytics attribute names (see ILogger::attributeString).
enum Attribute : int32_t {
    AttributeServerId = 0,
    AttributeLatency = 1,
    AttributeJitter = 2,
    AttributeServerIp = 3,
    AttributeErrorCode = 4,
    AttributeErrorDesc = 5,
    AttributeVersionMajor = 6,
    AttributeVersionMinor = 7,
    AttributeVersionPatch = 8,
    AttributeVersionBuild = 9,
};

// Analytics event names (see ILogger::eventString).
enum Event : int32_t {
    EventTestStart = 0,
    EventServerSelectionStart = 1,
    EventServerSelectionEnd = 2,
    EventServerSelectionFail = 3,
    EventServerSelectionHostStart = 4,
    EventServerSelectionHostEnd = 5,
    EventServerSelectionHostFail = 6,
    EventServerHTTPFallback = 7,
};

}  // namespace Metrics

// The library's logger interface. One process-wide instance may be installed; until then
// every log call of the library does nothing.
class ILogger {
public:
    // Writes one record from the printf-style format and the arguments that follow.
    // file/function/line name the calling source position.
    virtual void log(LogLevel level, std::string format, const char* file, const char* function,
                     int line, ...) = 0;

    // "debug", "info", "warning", "error" or "unknown" (combined bits have no name).
    virtual std::string getLogLevelName(LogLevel level);

    virtual ~ILogger();

    virtual void logAnalyticsEvent(const std::string& name,
                                   const std::map<std::string, std::string>& attributes);
    virtual void updateAnalyticsAttribute(const std::string& name, const std::string& value);

    void logAnalyticsEvent(const std::string& name);

    // Replaces the process-wide instance (an empty pointer removes it). The old instance
    // is released outside the exchange, so a thread still logging through its own copy
    // keeps it alive until that call returns.
    static void setLoggerInstance(boost::shared_ptr<ILogger> logger);
    // A copy of the current instance; empty when none is installed.
    static boost::shared_ptr<ILogger> getLoggerInstance();

    static std::string attributeString(Metrics::Attribute attribute);
    static std::string eventString(Metrics::Event event);

private:
    // The heap cell holding the instance; allocated once and never freed, so that threads
    // still logging during static destruction find it intact.
    static boost::shared_ptr<ILogger>& m_logger();
};

}  // namespace Kavro

// Logs through the process-wide instance when one is installed; does nothing (and formats
// nothing) otherwise. Integers go as int/unsigned, texts as C strings.
#define KAVRO_LOG(level, format, ...)                                                          \
    do {                                                                                       \
        ::boost::shared_ptr<::Kavro::ILogger> kavroLoggerInstance_ =                           \
            ::Kavro::ILogger::getLoggerInstance();                                             \
        if (kavroLoggerInstance_) {                                                            \
            kavroLoggerInstance_->log((level), (format), __FILE__, __func__, __LINE__,         \
                                      ##__VA_ARGS__);                                          \
        }                                                                                      \
    } while (0)

#define KAVRO_LOG_DEBUG(format, ...) KAVRO_LOG(::Kavro::LogLevelDebug, format, ##__VA_ARGS__)
#define KAVRO_LOG_INFO(format, ...) KAVRO_LOG(::Kavro::LogLevelInfo, format, ##__VA_ARGS__)
#define KAVRO_LOG_WARNING(format, ...) KAVRO_LOG(::Kavro::LogLevelWarning, format, ##__VA_ARGS__)
#define KAVRO_LOG_ERROR(format, ...) KAVRO_LOG(::Kavro::LogLevelError, format, ##__VA_ARGS__)
