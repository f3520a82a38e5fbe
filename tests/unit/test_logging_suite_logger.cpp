/*
 * Tests SharedSuiteLogger, the object installed as the suite library's ILogger, which formats
 * printf-style messages and writes them to the application's logger. The fixture gives a
 * TestApplication the logger "suite.logger.test", which feeds a CaptureChannel at information
 * level. Tests read the captured messages to check text, priority, source file, line and logger
 * name. The checks cover level mapping and filtering, messages of any length, a formatting
 * failure, and real suite library paths: Error, the log macros and NameResolver.
 */
#include <gtest/gtest.h>

#include "logging/SharedSuiteLogger.h"
#include "logging_test_support.h"

#include "KavroSuite/Error.h"
#include "KavroSuite/ILogger.h"
#include "KavroSuite/Posix/NameResolver.h"

#include <Poco/AutoPtr.h>
#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Util/Application.h>

#include <boost/make_shared.hpp>

#include <cstring>
#include <string>
#include <vector>

namespace {

using logging_test::CaptureChannel;

// The plain framework application, with its logger settable from the test.
class TestApplication : public Poco::Util::Application {
public:
    using Poco::Util::Application::setLogger;
};

// An application object whose logger feeds a capture channel, with a
// SharedSuiteLogger installed as the suite library's logger.
class LoggingSuiteLoggerTest : public ::testing::Test {
protected:
    // The application and its logger are set up before the suite logger is installed, so suite
    // messages written during the test reach the capture channel.
    void SetUp() override {
        m_app = new TestApplication;
        m_capture = new CaptureChannel;
        // Poco::Logger::get returns the same named logger in every test, so its channel and level
        // are set again each time.
        Poco::Logger& appLogger = Poco::Logger::get("suite.logger.test");
        appLogger.setChannel(m_capture);
        appLogger.setLevel(Poco::Message::PRIO_INFORMATION);
        m_app->setLogger(appLogger);
        m_suiteLogger = boost::make_shared<SharedSuiteLogger>();
        Kavro::ILogger::setLoggerInstance(m_suiteLogger);
    }

    // The suite logger is cleared first so that no later suite message reaches this fixture. The
    // global named logger then lets go of the capture channel.
    void TearDown() override {
        Kavro::ILogger::setLoggerInstance(boost::shared_ptr<Kavro::ILogger>());
        Poco::Logger::get("suite.logger.test").setChannel(nullptr);
        m_app = nullptr;
    }

    // Changes the level of the named logger that the application uses, which is what filtering
    // follows.
    void setLevel(int level) { Poco::Logger::get("suite.logger.test").setLevel(level); }

    Poco::AutoPtr<TestApplication> m_app;
    CaptureChannel::Ptr m_capture;
    boost::shared_ptr<SharedSuiteLogger> m_suiteLogger;
};

TEST_F(LoggingSuiteLoggerTest, InfoIsWrittenWithFileAndLineAndDebugIsFilteredOut) {
    // Debug is below the information level, so this message is never written. The arguments are
    // level, format, file, function, line, then the printf arguments.
    m_suiteLogger->log(Kavro::LogLevelDebug, "hidden %d", "Socket.cpp", "connect", 10, 1);
    // The file and line arguments become the message's source file and line. The logger name
    // becomes its source.
    m_suiteLogger->log(Kavro::LogLevelInfo, "resolved %s in %d ms", "NameResolver.cpp", "resolve", 77, "host", 12);
    const std::vector<Poco::Message> messages = m_capture->messages();
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ("resolved host in 12 ms", messages[0].getText());
    EXPECT_EQ(Poco::Message::PRIO_INFORMATION, messages[0].getPriority());
    ASSERT_NE(nullptr, messages[0].getSourceFile());
    EXPECT_STREQ("NameResolver.cpp", messages[0].getSourceFile());
    EXPECT_EQ(77, messages[0].getSourceLine());
    EXPECT_EQ("suite.logger.test", messages[0].getSource());
}

// At trace level nothing is filtered, so any missing message comes from the level mapping. 1 maps
// to debug (7), 2 to information (6), 4 to warning (4) and 8 to error (3). Combined bits such as 3
// or 12, unknown 16, and 0 write nothing.
TEST_F(LoggingSuiteLoggerTest, LevelMapping) {
    setLevel(Poco::Message::PRIO_TRACE);
    const struct {
        unsigned level;
        int priority;  // 0: never written
    } cases[] = {{1, 7}, {2, 6}, {4, 4}, {8, 3}, {3, 0}, {16, 0}, {0, 0}, {12, 0}};
    for (const auto& c : cases) {
        m_capture->clear();
        m_suiteLogger->log(static_cast<Kavro::LogLevel>(c.level), "level %u", "f.cpp", "fn", 1, c.level);
        if (c.priority == 0) {
            EXPECT_TRUE(m_capture->messages().empty()) << c.level;
        } else {
            EXPECT_EQ(std::vector<int>{c.priority}, m_capture->priorities()) << c.level;
        }
    }
}

// loggingEnabled compares the mapped priority with the logger's level. With the level at warning,
// debug and info are off. Level 0 turns even errors off.
TEST_F(LoggingSuiteLoggerTest, LoggingEnabledFollowsTheLoggerLevel) {
    Poco::Logger& appLogger = Poco::Logger::get("suite.logger.test");
    setLevel(Poco::Message::PRIO_WARNING);
    EXPECT_FALSE(SharedSuiteLogger::loggingEnabled(appLogger, Kavro::LogLevelDebug));
    EXPECT_FALSE(SharedSuiteLogger::loggingEnabled(appLogger, Kavro::LogLevelInfo));
    EXPECT_TRUE(SharedSuiteLogger::loggingEnabled(appLogger, Kavro::LogLevelWarning));
    EXPECT_TRUE(SharedSuiteLogger::loggingEnabled(appLogger, Kavro::LogLevelError));
    setLevel(0);
    EXPECT_FALSE(SharedSuiteLogger::loggingEnabled(appLogger, Kavro::LogLevelError));
}

TEST_F(LoggingSuiteLoggerTest, MessagesOfAnyLengthAreWrittenWhole) {
    const std::string longText(5000, 'z');
    const struct {
        const char* format;
        std::string argument;
        std::string expected;
    } cases[] = {
        {"%s", "abcd", "abcd"},                  // exactly twice the format length: second pass
        {"%s", "abc", "abc"},                    // fits the first buffer
        {"%s", longText, longText},              // far longer than the first buffer
        {"[%s]", "", "[]"},
        {"", "", ""},                            // empty format: empty message
    };
    for (const auto& c : cases) {
        m_capture->clear();
        // Warning passes the information level, so every case writes exactly one message.
        m_suiteLogger->log(Kavro::LogLevelWarning, c.format, "f.cpp", "fn", 1, c.argument.c_str());
        EXPECT_EQ(std::vector<std::string>{c.expected}, m_capture->texts()) << c.format;
    }
}

TEST_F(LoggingSuiteLoggerTest, FormattingErrorIsReportedAsAWarning) {
    // A wide character that the "C" locale cannot convert makes vsnprintf fail.
    m_suiteLogger->log(Kavro::LogLevelError, "%ls", "f.cpp", "fn", 5, L"\u00e9");
    const std::vector<Poco::Message> messages = m_capture->messages();
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ("Failed to format log message due to snprintf error.", messages[0].getText());
    EXPECT_EQ(Poco::Message::PRIO_WARNING, messages[0].getPriority());
    EXPECT_EQ(nullptr, messages[0].getSourceFile());
    EXPECT_EQ(0, messages[0].getSourceLine());
}

TEST_F(LoggingSuiteLoggerTest, SuiteLibraryWarningsReachTheApplicationLog) {
    // warn(context) writes "context: [code] text" at warning. With an empty context, log() uses
    // "Error" as the prefix and writes at error priority.
    Kavro::Error(11, "Resource temporarily unavailable").warn("Resolver");
    Kavro::Error(2, "No such host").log("");
    // The debug macro is filtered at information level, which leaves three messages.
    KAVRO_LOG_DEBUG("not at information level %d", 1);
    KAVRO_LOG_INFO("informational %s", "note");
    const std::vector<Poco::Message> messages = m_capture->messages();
    ASSERT_EQ(3u, messages.size());
    EXPECT_EQ("Resolver: [11] Resource temporarily unavailable", messages[0].getText());
    EXPECT_EQ(Poco::Message::PRIO_WARNING, messages[0].getPriority());
    EXPECT_EQ("Error: [2] No such host", messages[1].getText());
    EXPECT_EQ(Poco::Message::PRIO_ERROR, messages[1].getPriority());
    EXPECT_EQ("informational note", messages[2].getText());
    EXPECT_EQ(Poco::Message::PRIO_INFORMATION, messages[2].getPriority());
    ASSERT_NE(nullptr, messages[2].getSourceFile());
    // The info macro supplies the caller's file. strstr allows for a directory in front of the
    // name.
    EXPECT_NE(nullptr, std::strstr(messages[2].getSourceFile(), "test_logging_suite_logger.cpp"));
}

TEST_F(LoggingSuiteLoggerTest, FailedNameResolutionIsAWarningInTheApplicationLog) {
    Kavro::Posix::NameResolver resolver;
    EXPECT_FALSE(resolver.resolveHost("no-such-host.invalid"));
    const std::vector<Poco::Message> messages = m_capture->messages();
    ASSERT_EQ(1u, messages.size());
    // Checking that find returns 0 means the text starts with this phrase, whatever follows it.
    EXPECT_EQ(0u, messages[0].getText().find("Failed to resolve host no-such-host.invalid")) << messages[0].getText();
    EXPECT_EQ(Poco::Message::PRIO_WARNING, messages[0].getPriority());
}

}  // namespace
