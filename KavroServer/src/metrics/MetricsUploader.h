#pragma once

#include "metrics/Metrics.h"

#include <Poco/RunnableAdapter.h>
#include <Poco/Thread.h>
#include <Poco/Timespan.h>
#include <Poco/URI.h>

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <string>

class KavroServer;

// Sends the metrics document to the API service: once as soon as it starts,
// then once per interval, each as a JSON POST on a thread of its own. A
// failed upload is logged and not retried before the next interval. The
// owner sets the interval before start(); stop() wakes the thread and waits
// for it, so the thread never outlives the uploader.
class MetricsUploader
{
public:
    // Longest supported interval: its milliseconds still fit 32 bits.
    static constexpr int64_t kMaxIntervalMinutes = 35791;
    static constexpr int64_t kMillisecondsPerMinute = 60000;
    // Appended to the API address.
    static const char* const kMetricsPath;

    explicit MetricsUploader(KavroServer& server);
    virtual ~MetricsUploader();

    MetricsUploader(const MetricsUploader&) = delete;
    MetricsUploader& operator=(const MetricsUploader&) = delete;

    // Negative counts as 0, which disables uploads; above the longest
    // supported interval the longest is used (with a warning).
    void setIntervalMinutes(int minutes);
    int64_t getIntervalMinutes() const { return m_intervalMinutes; }
    // Time between two uploads.
    int64_t intervalMilliseconds() const { return m_intervalMinutes * m_minuteMilliseconds; }

    // Test timing: a shorter interval minute and a shorter time-out of each
    // upload's HTTP exchange. Values below 1 ms or above the defaults
    // (60,000 ms; the outbound client's 25 s) keep the defaults. The
    // constructor takes them from the environment variables below when set.
    static const char* const kMinuteEnvironmentVariable;  // "KAVRO_TEST_METRICS_MINUTE_MS"
    static const char* const kTimeoutEnvironmentVariable; // "KAVRO_TEST_METRICS_TIMEOUT_MS"
    void setMinuteMilliseconds(int64_t milliseconds);
    void setClientTimeout(const Poco::Timespan& timeout);

    // True without a thread when uploads are disabled or the API address is
    // not a valid URI (that is logged); otherwise (re)starts the thread.
    // False when the thread cannot be started.
    bool start();
    // Wakes the thread and waits for it: a sleep ends at once, an upload in
    // progress within the client's time-out (at shutdown the cancel of all
    // outbound requests has ended it before).
    void stop();
    bool isRunning() const { return static_cast<bool>(m_thread); }

    // The metrics document as compact JSON.
    std::string prepareJson() const;

    // The upload loop.
    void run();

private:
    void uploadOnce();

    boost::shared_ptr<Poco::Thread> m_thread;
    Poco::RunnableAdapter<MetricsUploader> m_runnable;
    int64_t m_intervalMinutes = 0;
    Metrics m_metrics;

    int64_t m_minuteMilliseconds = kMillisecondsPerMinute;
    Poco::Timespan m_clientTimeout;
    Poco::URI m_target;
    std::atomic<bool> m_stopRequested{false};
};
