#pragma once

#include "line/ClientSessionUploadStats.h"

#include <Poco/Runnable.h>
#include <Poco/SharedPtr.h>
#include <Poco/ThreadPool.h>
#include <Poco/Timespan.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

// Samples the upload of one client session into numbered readings, one per
// update period, from its start until a reading's elapsed time reaches the
// test duration. Started at most once; runs on a worker-pool thread.
//
// Whatever a client asks for, a series is bounded: the test duration is at
// most MAX_TEST_DURATION_MS, the period at least MIN_UPDATE_PERIOD_MS (and
// long enough that at most MAX_READINGS readings are made), and every wait
// ends at process shutdown. Destroying the recorder ends its series and waits
// for the sampling task to leave.
class UploadStatsRecorder : public Poco::Runnable
{
public:
    static constexpr int64_t MAX_TEST_DURATION_MS = 300000;
    static constexpr int64_t MIN_UPDATE_PERIOD_MS = 10;
    static constexpr int MAX_READINGS = 10000;

    UploadStatsRecorder();
    ~UploadStatsRecorder() override;

    UploadStatsRecorder(const UploadStatsRecorder&) = delete;
    UploadStatsRecorder& operator=(const UploadStatsRecorder&) = delete;

    // A number of milliseconds as a time span, saturated to 0..MAX_TEST_DURATION_MS
    // so that no client value can overflow.
    static Poco::Timespan fromMilliseconds(int64_t milliseconds);

    // Settings for the series; they have no effect once it has started.
    void setUpdatePeriod(Poco::Timespan period);
    void setTestDuration(Poco::Timespan duration);
    // The bounded values a series started now would use.
    Poco::Timespan effectiveUpdatePeriod() const;
    Poco::Timespan effectiveTestDuration() const;

    bool isStarted() const;
    bool isRunning() const;

    void recordUploadedBytes(unsigned long bytes) { m_bytes.fetch_add(bytes, std::memory_order_relaxed); }

    // Starts the series on the pool; false when it was started before.
    // Poco::NoThreadAvailableException passes through and leaves the
    // recorder idle.
    bool start(Poco::ThreadPool& pool);

    // Reading number index: waits while the series has not started or the
    // reading is not made yet, at most a quarter of the test duration for
    // each next reading. Null when there is no such reading.
    Poco::SharedPtr<ClientSessionUploadStats> getReading(int index);

    // Number of readings made so far.
    int readingCount() const;

    // Ends the series (if running) and waits for the sampling task to leave.
    void stop();

    void run() override;

private:
    enum class State
    {
        Idle,
        Running,
        Finished
    };
    using Clock = std::chrono::steady_clock;

    std::chrono::microseconds effectiveUpdatePeriodLocked() const;
    std::chrono::microseconds effectiveTestDurationLocked() const;
    // Waits until the predicate holds, the deadline passes or the process
    // shuts down. True when the predicate holds.
    template <typename Predicate>
    bool waitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Predicate predicate);

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    State m_state = State::Idle;
    bool m_taskActive = false;
    bool m_taskBegun = false;
    bool m_stopRequested = false;
    std::atomic<int> m_index{-1};
    Clock::time_point m_start;
    Poco::Timespan m_testDuration;
    Poco::Timespan m_updatePeriod;
    std::chrono::microseconds m_runPeriod{0};
    std::chrono::microseconds m_runDuration{0};
    std::atomic<uint64_t> m_bytes{0};
    std::vector<Poco::SharedPtr<ClientSessionUploadStats>> m_readings;
};
