#pragma once

#include "session/ClientSessionUploadStats.h"
#include "session/UploadStatsQuota.h"

#include <Poco/SharedPtr.h>
#include <Poco/Timespan.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// Samples the upload of one client session into numbered readings, one per
// update period, from its start until a reading's elapsed time reaches the
// test duration. Started at most once; the readings are taken by the
// sampler's thread, never by a connection worker.
//
// Whatever a client asks for, a series is bounded: the test duration is at
// most MAX_TEST_DURATION_MS, the period at least MIN_UPDATE_PERIOD_MS (and
// long enough that at most MAX_READINGS readings are made), a series without
// uploaded bytes and without a reader for IDLE_STOP_MS ends early, and every
// wait ends at process shutdown. A running series holds a slot of the quota
// until it ends.
class UploadStatsSampler;

class UploadStatsRecorder : public std::enable_shared_from_this<UploadStatsRecorder>
{
public:
    static constexpr int64_t MAX_TEST_DURATION_MS = 300000;
    static constexpr int64_t MIN_UPDATE_PERIOD_MS = 10;
    static constexpr int MAX_READINGS = 10000;
    static constexpr int64_t IDLE_STOP_MS = 10000;
    using Clock = std::chrono::steady_clock;

    // idleStop: how long a series goes on without uploaded bytes and without
    // a reader.
    explicit UploadStatsRecorder(std::chrono::milliseconds idleStop = std::chrono::milliseconds(IDLE_STOP_MS));
    ~UploadStatsRecorder();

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

    void recordUploadedBytes(unsigned long bytes);

    // Starts the series on the sampler, holding slot while it runs; false
    // (and the recorder stays idle) when it was started before or the
    // sampler takes no more series. The recorder must be owned by a shared_ptr.
    bool start(UploadStatsSampler& sampler, UploadStatsQuota::Slot slot);

    // Takes the reading that is due (called by the sampler): the instant of
    // the next one, or Clock::time_point::max() when the series is over.
    Clock::time_point sample();

    // Reading number index: waits while the series has not started or the
    // reading is not made yet, at most a quarter of the test duration for
    // each next reading. Null when there is no such reading.
    Poco::SharedPtr<ClientSessionUploadStats> getReading(int index);

    // Number of readings made so far.
    int readingCount() const;

    // Ends the series (if running) and wakes its readers; never waits.
    void stop();

private:
    enum class State
    {
        Idle,
        Running,
        Finished
    };
    std::chrono::microseconds effectiveUpdatePeriodLocked() const;
    std::chrono::microseconds effectiveTestDurationLocked() const;
    // Waits until the predicate holds, the deadline passes or the process
    // shuts down. True when the predicate holds.
    void finishLocked();
    void touch() { m_lastActivity.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

    template <typename Predicate>
    bool waitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Predicate predicate);

    const std::chrono::milliseconds m_idleStop;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    State m_state = State::Idle;
    bool m_stopRequested = false;
    int m_readers = 0;
    UploadStatsQuota::Slot m_slot;
    // Clock ticks of the last uploaded bytes or reader.
    std::atomic<Clock::rep> m_lastActivity{0};
    std::atomic<int> m_index{-1};
    Clock::time_point m_start;
    Poco::Timespan m_testDuration;
    Poco::Timespan m_updatePeriod;
    std::chrono::microseconds m_runPeriod{0};
    std::chrono::microseconds m_runDuration{0};
    std::atomic<uint64_t> m_bytes{0};
    std::vector<Poco::SharedPtr<ClientSessionUploadStats>> m_readings;
};
