/*
 * Supplies the logger base class's defaults: level, attribute and event names, analytics hooks
 * that do nothing, and the process-wide instance in a never-freed cell. setLoggerInstance swaps
 * that cell atomically and getLoggerInstance reads it atomically, so a swap takes effect for the
 * next log call in any thread.
 */
#include "KavroSuite/ILogger.h"

#include <boost/smart_ptr/shared_ptr.hpp>

namespace Kavro {

ILogger::~ILogger() = default;

std::string ILogger::getLogLevelName(LogLevel level) {
    switch (level) {
        case LogLevelDebug:
            return "debug";
        case LogLevelInfo:
            return "info";
        case LogLevelWarning:
            return "warning";
        case LogLevelError:
            return "error";
    }
    // A combined value such as LogLevelDebug | LogLevelError (3) matches no case and ends up here.
    return "unknown";
}

// The analytics hooks do nothing by default, so a logger that overrides only log is complete.
void ILogger::logAnalyticsEvent(const std::string&, const std::map<std::string, std::string>&) {}

void ILogger::updateAnalyticsAttribute(const std::string&, const std::string&) {}

// Forwards with an empty attribute map, so an override of the two-argument form also receives
// calls made through this one.
void ILogger::logAnalyticsEvent(const std::string& name) {
    logAnalyticsEvent(name, std::map<std::string, std::string>());
}

boost::shared_ptr<ILogger>& ILogger::m_logger() {
    // Deliberately never freed: a thread that logs while the process ends must still find
    // the cell.
    static boost::shared_ptr<ILogger>* const cell = new boost::shared_ptr<ILogger>();
    return *cell;
}

void ILogger::setLoggerInstance(boost::shared_ptr<ILogger> logger) {
    // The exchange happens under the cell's spin lock; the previous instance is released
    // when `previous` goes out of scope, after the lock.
    boost::shared_ptr<ILogger> previous = boost::atomic_exchange(&m_logger(), std::move(logger));
    // Releasing here rather than at scope end means that if the old logger's destructor logs, it
    // already finds the new instance installed.
    previous.reset();
}

// The copy is taken atomically, so the caller keeps a usable instance even if another thread
// replaces or removes it meanwhile.
boost::shared_ptr<ILogger> ILogger::getLoggerInstance() { return boost::atomic_load(&m_logger()); }

std::string ILogger::attributeString(Metrics::Attribute attribute) {
    switch (attribute) {
        case Metrics::AttributeServerId:
            return "serverId";
        case Metrics::AttributeLatency:
            return "latency";
        case Metrics::AttributeJitter:
            return "jitter";
        case Metrics::AttributeServerIp:
            return "serverIp";
        case Metrics::AttributeErrorCode:
            return "errorCode";
        case Metrics::AttributeErrorDesc:
            return "errorDesc";
        case Metrics::AttributeVersionMajor:
            return "versionMajor";
        case Metrics::AttributeVersionMinor:
            return "versionMinor";
        case Metrics::AttributeVersionPatch:
            return "versionPatch";
        case Metrics::AttributeVersionBuild:
            return "versionBuild";
    }
    // Reached by values outside the enumerators, because the switch has no default case.
    return "unknownAttribute";
}

std::string ILogger::eventString(Metrics::Event event) {
    switch (event) {
        case Metrics::EventTestStart:
            return "testStart";
        case Metrics::EventServerSelectionStart:
            return "serverSelectionStart";
        case Metrics::EventServerSelectionEnd:
            return "serverSelectionEnd";
        case Metrics::EventServerSelectionFail:
            return "serverSelectionFail";
        case Metrics::EventServerSelectionHostStart:
            return "serverSelectionHostStart";
        case Metrics::EventServerSelectionHostEnd:
            return "serverSelectionHostEnd";
        case Metrics::EventServerSelectionHostFail:
            return "serverSelectionHostFail";
        case Metrics::EventServerHTTPFallback:
            return "serverHTTPFallback";
    }
    return "unknownEvent";
}

}  // namespace Kavro
