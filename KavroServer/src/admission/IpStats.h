#pragma once

#include <Poco/RWLock.h>
#include <Poco/Timestamp.h>

#include <atomic>
#include <cstdint>
#include <map>

class IpStatsManager;

// Statistics of one client address: its open connections and a series of
// time buckets (attempts, established connections, connection seconds and
// the highest concurrency per bucket). Buckets older than the statistics
// window are dropped at every update, so a record stays small however long
// the address keeps connecting.
//
// The bucket length, window and clock come from the owning IpStatsManager.
class IpStats
{
public:
    // One time bucket, also the shape of the window's sums. The counters are
    // 32-bit and wrap around on overflow.
    struct TimeSliceData
    {
        uint32_t attempts = 0;
        uint32_t connections = 0;
        uint32_t totalSeconds = 0;
        uint32_t maxConcurrent = 0;
    };

    explicit IpStats(const IpStatsManager& manager);

    IpStats(const IpStats&) = delete;
    IpStats& operator=(const IpStats&) = delete;

    // One admission attempt of the address (allowed or refused).
    void logConnectionAttempt();
    // One more open connection, established now.
    void addActiveConnection();
    // One connection ended after the given whole seconds.
    void closeConnectionWithDuration(int seconds);

    uint32_t getCurrentConnectionCount() const;
    // Seconds since the last attempt, connection start or end (or creation).
    double idletime() const;
    // Start of the current bucket, in seconds since the Unix epoch.
    int64_t timeBucket() const;
    // Sums over the buckets inside the statistics window.
    TimeSliceData getAccumulatedStats() const;
    // Buckets currently kept (for inspection).
    size_t bucketCount() const;

    // Connection objects bound to this record; a record with any is never
    // dropped by the expiry pass.
    void attachSession() { ++m_sessions; }
    void detachSession() { --m_sessions; }
    // True when no connection is open and no connection object refers to it.
    bool isUnused() const;

private:
    TimeSliceData& currentSliceLocked(const Poco::Timestamp& now);
    // Drops buckets that start before the window; sets the last update.
    void expireTimeSliceData(const Poco::Timestamp& now);

    const IpStatsManager& m_manager;
    mutable Poco::RWLock m_lock;
    uint32_t m_currentConnections = 0;
    std::map<int64_t, TimeSliceData> m_timeSlices;
    Poco::Timestamp m_lastUpdate;
    std::atomic<uint32_t> m_sessions{0};
};
