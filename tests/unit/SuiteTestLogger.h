#pragma once

// A suite logger for tests: records every formatted message with its level. Install it
// with SuiteLoggerScope, which puts the previous process-wide instance back afterwards.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "KavroSuite/ILogger.h"

namespace SuiteTest {

struct LogRecord {
    Kavro::LogLevel level;
    std::string format;
    std::string text;
};

class CapturingLogger : public Kavro::ILogger {
public:
    void log(Kavro::LogLevel level, std::string format, const char* file, const char* function,
             int line, ...) override {
        (void)file;
        (void)function;
        char buffer[2048];
        va_list arguments;
        va_start(arguments, line);
        std::vsnprintf(buffer, sizeof(buffer), format.c_str(), arguments);
        va_end(arguments);
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            m_records.push_back(LogRecord{level, format, buffer});
        }
        // A real logger may change errno (it writes files, sends datagrams): code that
        // reads errno after logging is wrong, and this makes it show.
        errno = EDOM;
    }

    std::vector<LogRecord> records() const {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_records;
    }

    // Texts logged at the given level, in order.
    std::vector<std::string> texts(Kavro::LogLevel level) const {
        std::vector<std::string> result;
        for (const LogRecord& record : records()) {
            if (record.level == level) {
                result.push_back(record.text);
            }
        }
        return result;
    }

    // Every text, whatever its level.
    std::vector<std::string> allTexts() const {
        std::vector<std::string> result;
        for (const LogRecord& record : records()) {
            result.push_back(record.text);
        }
        return result;
    }

    void clear() {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_records.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<LogRecord> m_records;
};

// Installs a capturing logger for the length of a scope.
class SuiteLoggerScope {
public:
    SuiteLoggerScope()
        : m_previous(Kavro::ILogger::getLoggerInstance()),
          m_logger(boost::make_shared<CapturingLogger>()) {
        Kavro::ILogger::setLoggerInstance(m_logger);
    }
    ~SuiteLoggerScope() { Kavro::ILogger::setLoggerInstance(m_previous); }

    SuiteLoggerScope(const SuiteLoggerScope&) = delete;
    SuiteLoggerScope& operator=(const SuiteLoggerScope&) = delete;

    CapturingLogger& operator*() const { return *m_logger; }
    CapturingLogger* operator->() const { return m_logger.get(); }

private:
    boost::shared_ptr<Kavro::ILogger> m_previous;
    boost::shared_ptr<CapturingLogger> m_logger;
};

}  // namespace SuiteTest
