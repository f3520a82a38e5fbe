/*
 * Runs the periodic upload of the metrics document. The constructor reads test overrides from the
 * environment. setIntervalMinutes, setMinuteMilliseconds and setClientTimeout clamp their input
 * into m_intervalMinutes, m_minuteMilliseconds and m_clientTimeout, which start() and the thread
 * read later. start() builds the target URI and runs run on a new Poco::Thread; run alternates
 * uploadOnce with an interruptible sleep until m_stopRequested is set, and stop() sets that flag,
 * wakes the thread and joins it. The thread reads the settings without a lock, so they should
 * change only while no thread runs.
 */
#include "metrics/MetricsUploader.h"

#include "app/KavroHTTPClientSession.h"
#include "app/KavroServer.h"

#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/JSON/Object.h>
#include <Poco/NumberParser.h>

#include <boost/make_shared.hpp>

#include <exception>
#include <sstream>

const char* const MetricsUploader::kMetricsPath = "/api/servers/metrics";
const char* const MetricsUploader::kMinuteEnvironmentVariable = "KAVRO_TEST_METRICS_MINUTE_MS";
const char* const MetricsUploader::kTimeoutEnvironmentVariable = "KAVRO_TEST_METRICS_TIMEOUT_MS";

namespace
{
// The client's default of 25 seconds becomes 25,000 ms.
const int64_t kDefaultTimeoutMilliseconds = int64_t(KavroHTTPClientSession::kDefaultTimeoutSeconds) * 1000;

// The variable's value as a number; 0 when it is not set or not a number.
int64_t environmentMilliseconds(const char* name)
{
    Poco::Int64 value = 0;
    // An unset variable gives "", which tryParse64 rejects, so the result is 0; both setters treat
    // 0 as "keep the default".
    if (!Poco::NumberParser::tryParse64(Poco::Environment::get(name, ""), value))
        return 0;
    return value;
}
} // namespace

MetricsUploader::MetricsUploader(KavroServer& server)
    : m_runnable(*this, &MetricsUploader::run)
    , m_metrics(&server)
{
    setMinuteMilliseconds(environmentMilliseconds(kMinuteEnvironmentVariable));
    const int64_t timeout = environmentMilliseconds(kTimeoutEnvironmentVariable);
    // The value is in milliseconds and Timespan takes microseconds, so 5000 becomes 5,000,000 µs,
    // which is 5 s. Out-of-range values pass 0, which setClientTimeout replaces with the default.
    setClientTimeout(Poco::Timespan(timeout > 0 && timeout <= kDefaultTimeoutMilliseconds ? timeout * 1000 : 0));
}

MetricsUploader::~MetricsUploader()
{
    stop();
}

void MetricsUploader::setIntervalMinutes(int minutes)
{
    int64_t value = minutes < 0 ? 0 : minutes;
    // 35791 minutes × 60,000 is 2,147,460,000 ms, just under 2^31 − 1, so the sleep length still
    // fits a 32-bit long.
    if (value > kMaxIntervalMinutes)
    {
        poco_warning_f2(logger(), "Metrics interval of %?d minutes is out of range; using %?d minutes.", value,
                        kMaxIntervalMinutes);
        value = kMaxIntervalMinutes;
    }
    m_intervalMinutes = value;
    if (value == 0)
    {
        poco_debug(logger(), "Metrics updates disabled");
    }
    else
    {
        poco_debug_f1(logger(), "Sending metrics every %?d minutes", value);
    }
}

void MetricsUploader::setMinuteMilliseconds(int64_t milliseconds)
{
    // For example, 500 makes an interval minute 500 ms, so 10 minutes become 5 s; 0 or 70,000 fall
    // back to 60,000.
    m_minuteMilliseconds = milliseconds < 1 || milliseconds > kMillisecondsPerMinute ? kMillisecondsPerMinute : milliseconds;
}

void MetricsUploader::setClientTimeout(const Poco::Timespan& timeout)
{
    const int64_t milliseconds = timeout.totalMilliseconds();
    m_clientTimeout = Poco::Timespan((milliseconds < 1 || milliseconds > kDefaultTimeoutMilliseconds
                                          ? kDefaultTimeoutMilliseconds
                                          : milliseconds) *
                                     1000);
}

bool MetricsUploader::start()
{
    // When uploads are disabled, start returns true at once without starting a thread.
    if (intervalMilliseconds() == 0)
        return true;
    // Joins any earlier thread first, so a restart never leaves two threads running.
    stop();

    const std::string target = g_kavroApiUrl + kMetricsPath;
    try
    {
        m_target = Poco::URI(target);
    }
    catch (const Poco::Exception&)
    {
        poco_error_f1(logger(), "Metrics upload failed: invalid url: '%s'", target);
        return true;
    }

    // Cleared before the new thread starts; a flag left by the previous stop would otherwise end
    // the new loop at once.
    m_stopRequested = false;
    try
    {
        auto thread = boost::make_shared<Poco::Thread>();
        thread->start(m_runnable);
        // m_thread is set only after the thread has started, so when start throws, isRunning stays
        // false and stop does nothing.
        m_thread = thread;
    }
    catch (const Poco::Exception& e)
    {
        poco_debug_f1(logger(), "Metrics upload thread not started: %s", e.displayText());
        return false;
    }
    return true;
}

void MetricsUploader::stop()
{
    if (!m_thread)
        return;
    // The flag is set before the wake-up, so the woken loop sees it; the join comes before the
    // reset, so the Poco::Thread is not destroyed while it runs.
    m_stopRequested = true;
    m_thread->wakeUp();
    m_thread->join();
    m_thread.reset();
}

std::string MetricsUploader::prepareJson() const
{
    std::ostringstream text;
    // An indent of 0 gives compact JSON.
    m_metrics.getCurrentMetrics()->stringify(text, 0);
    return text.str();
}

void MetricsUploader::run()
{
    // The interval is read once, so changes made after start take effect only at the next start.
    const long interval = static_cast<long>(intervalMilliseconds());
    for (;;)
    {
        uploadOnce();
        // A wake-up that came during the upload ends the next sleep at once.
        if (m_stopRequested || !Poco::Thread::trySleep(interval) || m_stopRequested)
            return;
    }
}

void MetricsUploader::uploadOnce()
{
    // Nothing may end the loop: a failure of this round is logged and the
    // next round comes after the interval.
    try
    {
        const std::string json = prepareJson();
        poco_debug_f1(logger(), "Uploading metrics json (%?d bytes).", json.size());
        poco_trace(logger(), json);
        // Each round opens its own session, with the time-out applied to that exchange.
        KavroHTTPClientSession session(m_target);
        session.setTimeout(m_clientTimeout);
        if (!session.post(m_target, json, "application/json"))
        {
            poco_error_f1(logger(), "Metrics upload failed: posting to %s", uriForLog(m_target));
        }
    }
    catch (const Poco::Exception& e)
    {
        poco_error_f1(logger(), "Metrics upload failed: %s", e.displayText());
    }
    catch (const std::exception& e)
    {
        poco_error_f1(logger(), "Metrics upload failed: %s", std::string(e.what()));
    }
}
