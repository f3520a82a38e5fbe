/*
 * Records one upload series. Upload threads add bytes atomically. start fixes the period and
 * duration, moves Idle to Running and schedules the recorder with the sampler. sample stores one
 * reading and returns the next due time, or time_point::max() to end the series. getReading waits
 * on m_changed for a reading. Stopping, going idle or reaching the end moves the series to
 * Finished, which is final and gives back its quota slot. State, readings and settings are guarded
 * by m_mutex.
 */
#include "session/UploadStatsRecorder.h"

#include "app/KavroTools.h"
#include "session/UploadStatsSampler.h"

#include <algorithm>

namespace
{
// Longest time any wait goes without looking at the shutdown flag.
const std::chrono::milliseconds SHUTDOWN_POLL(100);

std::chrono::microseconds clampMicroseconds(int64_t value, int64_t low, int64_t high)
{
    return std::chrono::microseconds(std::min(std::max(value, low), high));
}
} // namespace

UploadStatsRecorder::UploadStatsRecorder(std::chrono::milliseconds idleStop)
    : m_idleStop(idleStop)
{
}

UploadStatsRecorder::~UploadStatsRecorder()
{
    stop();
}

Poco::Timespan UploadStatsRecorder::fromMilliseconds(int64_t milliseconds)
{
    // Negative values become 0 and large ones are capped at MAX_TEST_DURATION_MS. For example, -5
    // gives a zero Timespan.
    const int64_t bounded = std::min(std::max<int64_t>(milliseconds, 0), MAX_TEST_DURATION_MS);
    return Poco::Timespan(bounded * 1000);
}

void UploadStatsRecorder::setUpdatePeriod(Poco::Timespan period)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_updatePeriod = period;
}

void UploadStatsRecorder::setTestDuration(Poco::Timespan duration)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_testDuration = duration;
}

std::chrono::microseconds UploadStatsRecorder::effectiveTestDurationLocked() const
{
    // A negative duration counts as zero.
    return clampMicroseconds(m_testDuration.totalMicroseconds(), 0, MAX_TEST_DURATION_MS * 1000);
}

std::chrono::microseconds UploadStatsRecorder::effectiveUpdatePeriodLocked() const
{
    const int64_t duration = effectiveTestDurationLocked().count();
    const int64_t floor = MIN_UPDATE_PERIOD_MS * 1000;
    // No period beyond the duration (the first reading would end the series
    // anyway) and none so short that the series exceeds MAX_READINGS.
    const int64_t ceiling = std::max(duration, floor);
    // This rounds up, so duration / period never exceeds MAX_READINGS. If MAX_READINGS were 100, a
    // 10 s duration would raise a requested 20 ms period to 100 ms. With a zero duration, the
    // ceiling equals the floor and the period is the floor.
    const int64_t forReadingCap = (duration + MAX_READINGS - 1) / MAX_READINGS;
    const int64_t period = clampMicroseconds(m_updatePeriod.totalMicroseconds(), floor, ceiling).count();
    return std::chrono::microseconds(std::max(period, forReadingCap));
}

Poco::Timespan UploadStatsRecorder::effectiveUpdatePeriod() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return Poco::Timespan(effectiveUpdatePeriodLocked().count());
}

Poco::Timespan UploadStatsRecorder::effectiveTestDuration() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return Poco::Timespan(effectiveTestDurationLocked().count());
}

bool UploadStatsRecorder::isStarted() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state != State::Idle;
}

bool UploadStatsRecorder::isRunning() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state == State::Running;
}

int UploadStatsRecorder::readingCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_readings.size());
}

void UploadStatsRecorder::recordUploadedBytes(unsigned long bytes)
{
    // A relaxed add is enough here, since sample only needs the count and not an ordering with
    // other data.
    m_bytes.fetch_add(bytes, std::memory_order_relaxed);
    touch();
}

bool UploadStatsRecorder::start(UploadStatsSampler& sampler, UploadStatsQuota::Slot slot)
{
    Clock::time_point firstDue;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A series starts only once, and never after stop. On refusal the slot parameter is
        // destroyed and gives its place back.
        if (m_state != State::Idle || m_stopRequested)
            return false;
        m_runPeriod = effectiveUpdatePeriodLocked();
        m_runDuration = effectiveTestDurationLocked();
        m_start = Clock::now();
        firstDue = m_start + m_runPeriod;
        // Running from here on, so that a reader arriving before the first
        // reading waits for it instead of taking the series as finished.
        m_state = State::Running;
        m_slot = std::move(slot);
    }
    touch();
    // Outside the lock: the sampler may take a reading at once.
    if (sampler.schedule(shared_from_this(), firstDue))
        return true;
    std::lock_guard<std::mutex> lock(m_mutex);
    // A stop in the meantime may already have finished the series. Only a still-Running one
    // returns to Idle, so a later call can start it again.
    if (m_state == State::Running)
        m_state = State::Idle;
    m_slot.release();
    m_changed.notify_all();
    return false;
}

template <typename Predicate>
bool UploadStatsRecorder::waitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Predicate predicate)
{
    // Waits in slices of at most SHUTDOWN_POLL to see the global exit flag. For example, a 2 s
    // deadline is waited out in pieces of 100 ms or less. Returns false on exit or at the
    // deadline.
    while (!predicate())
    {
        if (KavroTools::areThreadsExit())
            return false;
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            return false;
        m_changed.wait_until(lock, std::min(deadline, now + SHUTDOWN_POLL));
    }
    return true;
}

void UploadStatsRecorder::finishLocked()
{
    m_state = State::Finished;
    // Giving the slot back lets the address start another series.
    m_slot.release();
    m_changed.notify_all();
}

UploadStatsRecorder::Clock::time_point UploadStatsRecorder::sample()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns time_point::max() to stop further scheduling whenever nothing should be sampled.
    if (m_state != State::Running)
        return Clock::time_point::max();
    const Clock::time_point now = Clock::now();
    if (m_stopRequested || KavroTools::areThreadsExit())
    {
        finishLocked();
        return Clock::time_point::max();
    }
    // Nobody uploads and nobody reads: the series serves no one any more.
    const Clock::time_point lastActivity{Clock::duration(m_lastActivity.load(std::memory_order_relaxed))};
    // Ends the series when no reader waits and nobody has touched it for m_idleStop.
    if (m_readers == 0 && now - lastActivity >= m_idleStop)
    {
        finishLocked();
        return Clock::time_point::max();
    }
    const std::chrono::microseconds elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - m_start);
    try
    {
        m_readings.push_back(Poco::SharedPtr<ClientSessionUploadStats>(new ClientSessionUploadStats(
            m_index.load() + 1, Poco::Timespan(elapsed.count()), static_cast<unsigned long>(m_bytes.load()))));
        ++m_index;
    }
    catch (const std::exception&)
    {
        // A reading that cannot be stored is skipped; sampling goes on.
    }
    m_changed.notify_all();
    // With a 1 s duration and a 250 ms period, the reading near 1000 ms reaches the duration and
    // ends the series, given exact timers.
    if (elapsed >= m_runDuration || m_readings.size() >= static_cast<std::size_t>(MAX_READINGS))
    {
        finishLocked();
        return Clock::time_point::max();
    }
    return now + m_runPeriod;
}

// Each wait lasts at most a quarter of the effective duration. For example, 2 s for 8 s. Any
// change of state, index or stop restarts the wait, and a quarter with no change gives up. A zero
// duration makes each wait end at once.
Poco::SharedPtr<ClientSessionUploadStats> UploadStatsRecorder::getReading(int index)
{
    if (index < 0)
        return nullptr;
    std::unique_lock<std::mutex> lock(m_mutex);
    // A waiting reader keeps the series alive; so does one that just read.
    ++m_readers;
    touch();
    const std::chrono::microseconds quarter = effectiveTestDurationLocked() / 4;
    for (;;)
    {
        if (m_state == State::Finished || m_stopRequested)
            break;
        if (m_state == State::Running && index <= m_index.load())
            break;
        const State seenState = m_state;
        const int seenIndex = m_index.load();
        const bool changed = waitUntil(lock, Clock::now() + quarter, [&] {
            return m_state != seenState || m_index.load() != seenIndex || m_stopRequested;
        });
        if (!changed)
            break;
    }
    --m_readers;
    touch();
    // A reading that exists is returned even after the series finished. A skipped or missing one
    // gives null.
    if (index <= m_index.load() && static_cast<std::size_t>(index) < m_readings.size())
        return m_readings[static_cast<std::size_t>(index)];
    return nullptr;
}

void UploadStatsRecorder::stop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The flag stays set, so an Idle series can never start afterwards. notify wakes every waiting
    // reader.
    m_stopRequested = true;
    if (m_state == State::Running)
        finishLocked();
    m_changed.notify_all();
}
