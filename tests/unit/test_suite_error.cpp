// Error values, operation results and the process-wide suite logger.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "KavroSuite/Error.h"
#include "KavroSuite/ILogger.h"
#include "KavroSuite/OpResult.h"
#include "SuiteTestLogger.h"

namespace {

using Kavro::Error;
using Kavro::ILogger;
using Kavro::OpResult;
using SuiteTest::SuiteLoggerScope;

// Zero means no error: the message stays empty rather than taking strerror(0)'s text, and the type
// is general, pinned to its underlying value 2.
TEST(SuiteErrorTest, FromErrnoGivesCodeAndSystemText) {
    const Error none = Error::fromErrno(0);
    EXPECT_EQ(0, none.code);
    EXPECT_EQ("", none.message);
    EXPECT_EQ(Kavro::kErrorTypeGeneral, none.type);
    EXPECT_EQ(2, static_cast<int>(none.type));

    for (int errnum : {EPERM, ENOENT, EAGAIN, ETIMEDOUT, ECONNREFUSED}) {
        const Error e = Error::fromErrno(errnum);
        EXPECT_EQ(errnum, e.code);
        // The message is exactly the C library's strerror text for the code.
        EXPECT_EQ(std::string(std::strerror(errnum)), e.message);
        EXPECT_EQ(Kavro::kErrorTypeGeneral, e.type);
    }

    // The form without an argument reads errno as it stands; the expected text is the C library's
    // wording for EINVAL.
    errno = EINVAL;
    const Error current = Error::fromErrno();
    EXPECT_EQ(EINVAL, current.code);
    EXPECT_EQ("Invalid argument", current.message);
}

TEST(SuiteErrorTest, EqualityComparesCodeMessageAndType) {
    const Error a(5, "text", Kavro::kErrorTypeGeneral);
    EXPECT_TRUE(a == Error(5, "text", Kavro::kErrorTypeGeneral));
    EXPECT_FALSE(a == Error(5, "text2", Kavro::kErrorTypeGeneral));
    // A prefix of the message does not count as equal.
    EXPECT_FALSE(a == Error(5, "tex", Kavro::kErrorTypeGeneral));
    EXPECT_FALSE(a == Error(6, "text", Kavro::kErrorTypeGeneral));
    EXPECT_FALSE(a == Error(5, "text", Kavro::kErrorTypeUnknown));
    // The strings differ only after an embedded NUL, so they are compared by full length and
    // content, not as C strings.
    EXPECT_FALSE(Error(0, std::string("a\0b", 3)) == Error(0, std::string("a\0c", 3)));
    EXPECT_TRUE(a != Error(5, "other"));
}

// warn logs at warning level and log at error level, both through "%s: [%d] %s" with prefix, code
// and message; an empty prefix becomes "Warning" or "Error" by which one was called.
TEST(SuiteErrorTest, WarnAndLogFormatPrefixCodeAndMessage) {
    SuiteLoggerScope logger;
    const Error timeout(110, "Connection timed out");
    timeout.warn("");
    timeout.warn("Connect failed");
    timeout.log("");
    timeout.log("Bind failed");

    const auto records = logger->records();
    ASSERT_EQ(4u, records.size());
    EXPECT_EQ("%s: [%d] %s", records[0].format);
    EXPECT_EQ(Kavro::LogLevelWarning, records[0].level);
    EXPECT_EQ("Warning: [110] Connection timed out", records[0].text);
    EXPECT_EQ(Kavro::LogLevelWarning, records[1].level);
    EXPECT_EQ("Connect failed: [110] Connection timed out", records[1].text);
    EXPECT_EQ(Kavro::LogLevelError, records[2].level);
    EXPECT_EQ("Error: [110] Connection timed out", records[2].text);
    EXPECT_EQ(Kavro::LogLevelError, records[3].level);
    EXPECT_EQ("Bind failed: [110] Connection timed out", records[3].text);
}

// With the instance emptied, warn and log must return without logging; the old instance is put
// back so later tests keep theirs.
TEST(SuiteErrorTest, WarnWithoutLoggerDoesNothing) {
    const boost::shared_ptr<ILogger> previous = ILogger::getLoggerInstance();
    ILogger::setLoggerInstance(boost::shared_ptr<ILogger>());
    EXPECT_FALSE(ILogger::getLoggerInstance());
    Error(1, "x").warn("p");
    Error(1, "x").log("p");
    ILogger::setLoggerInstance(previous);
}

// A failure leaves value default-made: 0 for int, "" for string, null for a pointer; ok carries a
// zero-code general error with an empty message.
TEST(SuiteOpResultTest, SuccessAndFailureFactories) {
    const OpResult<int> failed = OpResult<int>::failure(-1, "message");
    EXPECT_FALSE(failed.success);
    EXPECT_EQ(0, failed.value);
    EXPECT_EQ(Error(-1, "message", Kavro::kErrorTypeGeneral), failed.error);

    const OpResult<long> ok = OpResult<long>::ok(42);
    EXPECT_TRUE(ok.success);
    EXPECT_EQ(42, ok.value);
    EXPECT_EQ(Error(0, "", Kavro::kErrorTypeGeneral), ok.error);

    const OpResult<std::string> text = OpResult<std::string>::failure(Error(7, "seven"));
    EXPECT_FALSE(text.success);
    EXPECT_EQ("", text.value);
    EXPECT_EQ(7, text.error.code);

    const OpResult<boost::shared_ptr<int>> pointer = OpResult<boost::shared_ptr<int>>::failure(1, "m");
    EXPECT_FALSE(pointer.value);

    OpResult<std::string> copied = OpResult<std::string>::ok("abc");
    OpResult<std::string> moved = std::move(copied);
    EXPECT_EQ("abc", moved.value);
}

// The fake overrides only log, so the level names, the table lookups and the analytics hooks come
// from ILogger itself.
TEST(SuiteLoggerTest, NameTables) {
    struct Fake : ILogger {
        void log(Kavro::LogLevel, std::string, const char*, const char*, int, ...) override {}
    } logger;
    EXPECT_EQ("debug", logger.getLogLevelName(Kavro::LogLevelDebug));
    EXPECT_EQ("info", logger.getLogLevelName(Kavro::LogLevelInfo));
    EXPECT_EQ("warning", logger.getLogLevelName(Kavro::LogLevelWarning));
    EXPECT_EQ("error", logger.getLogLevelName(Kavro::LogLevelError));
    // Values 3 and 0 name no level and both read "unknown".
    EXPECT_EQ("unknown", logger.getLogLevelName(static_cast<Kavro::LogLevel>(3)));
    EXPECT_EQ("unknown", logger.getLogLevelName(static_cast<Kavro::LogLevel>(0)));

    const char* attributes[] = {"serverId",     "latency",      "jitter",       "serverIp",
                                "errorCode",    "errorDesc",    "versionMajor", "versionMinor",
                                "versionPatch", "versionBuild"};
    // Attributes 0 to 9 map by index in this order; 10 and -1 fall outside the table on each side
    // and give "unknownAttribute".
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(attributes[i], ILogger::attributeString(static_cast<Kavro::Metrics::Attribute>(i)));
    }
    EXPECT_EQ("unknownAttribute", ILogger::attributeString(static_cast<Kavro::Metrics::Attribute>(10)));
    EXPECT_EQ("unknownAttribute", ILogger::attributeString(static_cast<Kavro::Metrics::Attribute>(-1)));

    const char* events[] = {"testStart",
                            "serverSelectionStart",
                            "serverSelectionEnd",
                            "serverSelectionFail",
                            "serverSelectionHostStart",
                            "serverSelectionHostEnd",
                            "serverSelectionHostFail",
                            "serverHTTPFallback"};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(events[i], ILogger::eventString(static_cast<Kavro::Metrics::Event>(i)));
    }
    // Eight events, 0 to 7; the first value past them gives "unknownEvent".
    EXPECT_EQ("unknownEvent", ILogger::eventString(static_cast<Kavro::Metrics::Event>(8)));

    // The analytics hooks do nothing by default.
    logger.logAnalyticsEvent("testStart");
    logger.updateAnalyticsAttribute("serverId", "1");
}

TEST(SuiteLoggerTest, LogMacroReachesInstanceAndFormatsArguments) {
    SuiteLoggerScope logger;
    // The macro formats its printf-style arguments before the text reaches the instance; the debug
    // form takes a plain string.
    KAVRO_LOG(Kavro::LogLevelInfo, "Resolved address %d: %s", 1, "127.0.0.1");
    KAVRO_LOG_DEBUG("plain");
    ASSERT_EQ(2u, logger->records().size());
    EXPECT_EQ("Resolved address 1: 127.0.0.1", logger->records()[0].text);
    EXPECT_EQ(Kavro::LogLevelDebug, logger->records()[1].level);
}

// A logger whose log call waits, inside the call, until the test lets it go; it records its
// own destruction.
class BlockingLogger : public ILogger {
public:
    // The flag lives outside the object, so the test can still read it after the object is gone.
    explicit BlockingLogger(std::atomic<bool>* destroyed) : m_destroyed(destroyed) {}
    ~BlockingLogger() override { m_destroyed->store(true); }

    // Marks itself entered, then holds the calling thread until release() or 20 s, so the test can
    // replace the instance while this call is still running.
    void log(Kavro::LogLevel, std::string, const char*, const char*, int, ...) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return m_released; });
        // Touch the object's own state after the wait: a use after free if it was destroyed.
        m_calls += 1;
    }

    void waitEntered() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return m_entered; });
    }

    void release() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::atomic<bool>* m_destroyed;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_released = false;
    int m_calls = 0;
};

// A log call must keep its own reference to the instance: once the process-wide cell is the only
// owner, replacing it mid-call must not free the object, which may go only when that call returns.
TEST(SuiteLoggerTest, ReplacedInstanceStaysAliveUntilTheLoggingThreadReturns) {
    const boost::shared_ptr<ILogger> previous = ILogger::getLoggerInstance();
    std::atomic<bool> destroyed(false);
    boost::shared_ptr<BlockingLogger> blocking = boost::make_shared<BlockingLogger>(&destroyed);
    BlockingLogger* raw = blocking.get();
    ILogger::setLoggerInstance(blocking);
    blocking.reset();  // the process-wide cell holds the only reference now

    std::thread logging([] { KAVRO_LOG(Kavro::LogLevelInfo, "from the other thread"); });
    // Replacing before the other thread is inside log would prove nothing, so the test waits for
    // it here.
    raw->waitEntered();

    // Replace the instance while the other thread is inside the old one's log call.
    ILogger::setLoggerInstance(boost::make_shared<SuiteTest::CapturingLogger>());
    // The cell has let go of its reference, yet the object lives while the call runs.
    EXPECT_FALSE(destroyed.load());

    raw->release();
    logging.join();
    EXPECT_TRUE(destroyed.load());  // released by the logging thread's copy
    ILogger::setLoggerInstance(previous);
}

// Counts live instances and fails loudly (under the sanitizer: use after free) when one is
// used after its destruction.
class CountingLogger : public ILogger {
public:
    // The constructor sets m_alive to a marker and the destructor clears it, so a log call on a
    // destroyed instance finds it cleared and counts in misuse.
    explicit CountingLogger(std::atomic<int>* misuse) : m_misuse(misuse) {}
    ~CountingLogger() override { m_alive = 0; }
    void log(Kavro::LogLevel, std::string format, const char*, const char*, int, ...) override {
        if (m_alive != 0x5AFE) {
            m_misuse->fetch_add(1);
        }
        // Every logging thread shares this instance.
        m_length.fetch_add(format.size(), std::memory_order_relaxed);
    }

private:
    std::atomic<int>* m_misuse;
    // volatile keeps the store in the destructor from being dropped as dead, since no code reads
    // the object after it.
    volatile int m_alive = 0x5AFE;
    std::atomic<size_t> m_length{0};
};

// Four threads log up to 200000 messages each while the main thread replaces the instance 20000
// times, an empty one whenever i is a multiple of 7 (0, 7, 14, ...), so loggers meet both fresh
// and empty cells; stop ends them once replacing is done.
TEST(SuiteLoggerTest, ConcurrentReplacementWhileLoggingIsSafe) {
    const boost::shared_ptr<ILogger> previous = ILogger::getLoggerInstance();
    std::atomic<int> misuse(0);
    std::atomic<bool> stop(false);
    ILogger::setLoggerInstance(boost::make_shared<CountingLogger>(&misuse));

    std::vector<std::thread> loggers;
    for (int t = 0; t < 4; ++t) {
        loggers.emplace_back([&stop] {
            for (int i = 0; i < 200000 && !stop.load(); ++i) {
                KAVRO_LOG(Kavro::LogLevelDebug, "message %d", i);
            }
        });
    }
    for (int i = 0; i < 20000; ++i) {
        ILogger::setLoggerInstance(i % 7 == 0 ? boost::shared_ptr<ILogger>()
                                              : boost::make_shared<CountingLogger>(&misuse));
    }
    stop.store(true);
    for (std::thread& thread : loggers) {
        thread.join();
    }
    // No log call reached a destroyed instance.
    EXPECT_EQ(0, misuse.load());
    // Restores the instance held before, for later tests.
    ILogger::setLoggerInstance(previous);
}

}  // namespace
