/*
 * Keeps one address's counters in time buckets keyed by each bucket's start second, all behind one
 * read-write lock. Each writer reads the manager's clock before locking, adds to the bucket that
 * holds that instant, then drops buckets that start before the window and stamps the last update,
 * which idletime() measures from. Readers sum the buckets that start at or after the window start,
 * using the manager's bucket length and window as they are at that call. isUnused() combines the
 * atomic session count with the open-connection count.
 */
#include "admission/IpStats.h"

#include "admission/IpStatsManager.h"

#include <algorithm>

namespace
{
int64_t wholeSeconds(const Poco::Timestamp& t)
{
    // Integer division of microseconds: 90,500,000 µs gives 90 s.
    return t.epochMicroseconds() / 1000000;
}
} // namespace

IpStats::IpStats(const IpStatsManager& manager) : m_manager(manager), m_lastUpdate(manager.now())
{
}

IpStats::TimeSliceData& IpStats::currentSliceLocked(const Poco::Timestamp& now)
{
    const int64_t length = m_manager.bucketLengthSeconds();
    // Rounds down to a bucket boundary: with 5-minute buckets (300 s) and now at 1,000 s the start
    // is 900.
    const int64_t start = (wholeSeconds(now) / length) * length;
    // operator[] creates a zeroed bucket the first time a start is used.
    return m_timeSlices[start];
}

void IpStats::expireTimeSliceData(const Poco::Timestamp& now)
{
    m_lastUpdate = now;
    // Default window is (65 + 5) * 60 = 4,200 s; at 10,000 s the cutoff is 5,800, so a bucket
    // starting at 5,700 goes and one at 6,000 stays. The map is ordered by start, so erasing from
    // the front stops at the first bucket that is kept.
    const int64_t cutoff = wholeSeconds(m_lastUpdate) - m_manager.windowSeconds();
    while (!m_timeSlices.empty() && m_timeSlices.begin()->first < cutoff)
        m_timeSlices.erase(m_timeSlices.begin());
}

void IpStats::logConnectionAttempt()
{
    const Poco::Timestamp now = m_manager.now();
    Poco::ScopedWriteRWLock lock(m_lock);
    // The current bucket starts less than one bucket length before now, and the window is longer
    // than that, so the expiry just after never erases it.
    ++currentSliceLocked(now).attempts;
    expireTimeSliceData(now);
}

void IpStats::addActiveConnection()
{
    const Poco::Timestamp now = m_manager.now();
    Poco::ScopedWriteRWLock lock(m_lock);
    ++m_currentConnections;
    TimeSliceData& slice = currentSliceLocked(now);
    ++slice.connections;
    // Compared after the increment, so the connection just added counts toward the peak.
    slice.maxConcurrent = std::max(slice.maxConcurrent, m_currentConnections);
    expireTimeSliceData(now);
}

void IpStats::closeConnectionWithDuration(int seconds)
{
    const Poco::Timestamp now = m_manager.now();
    Poco::ScopedWriteRWLock lock(m_lock);
    TimeSliceData& slice = currentSliceLocked(now);
    slice.totalSeconds += static_cast<uint32_t>(seconds);
    // Keeps the open count from going below zero when a close has no matching add.
    if (m_currentConnections > 0)
        --m_currentConnections;
    expireTimeSliceData(now);
}

uint32_t IpStats::getCurrentConnectionCount() const
{
    Poco::ScopedReadRWLock lock(m_lock);
    return m_currentConnections;
}

double IpStats::idletime() const
{
    const Poco::Timestamp now = m_manager.now();
    Poco::ScopedReadRWLock lock(m_lock);
    // Timestamp difference is in microseconds; dividing gives seconds.
    return static_cast<double>(now - m_lastUpdate) / 1000000.0;
}

int64_t IpStats::timeBucket() const
{
    const int64_t length = m_manager.bucketLengthSeconds();
    return (wholeSeconds(m_manager.now()) / length) * length;
}

IpStats::TimeSliceData IpStats::getAccumulatedStats() const
{
    // lower_bound includes a bucket starting exactly at the cutoff, matching expiry, which erases
    // only starts below it; older buckets not yet expired are skipped.
    const int64_t cutoff = wholeSeconds(m_manager.now()) - m_manager.windowSeconds();
    TimeSliceData sum;
    Poco::ScopedReadRWLock lock(m_lock);
    for (auto it = m_timeSlices.lower_bound(cutoff); it != m_timeSlices.end(); ++it)
    {
        sum.attempts += it->second.attempts;
        sum.connections += it->second.connections;
        sum.totalSeconds += it->second.totalSeconds;
        sum.maxConcurrent = std::max(sum.maxConcurrent, it->second.maxConcurrent);
    }
    return sum;
}

size_t IpStats::bucketCount() const
{
    Poco::ScopedReadRWLock lock(m_lock);
    return m_timeSlices.size();
}

bool IpStats::isUnused() const
{
    // Called by the expiry pass under the manager's access mutex, which attachSession() also
    // takes.
    return m_sessions.load() == 0 && getCurrentConnectionCount() == 0;
}
