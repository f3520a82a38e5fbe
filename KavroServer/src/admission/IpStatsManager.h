#pragma once

#include "admission/IpStats.h"

#include <Poco/Runnable.h>
#include <Poco/Thread.h>
#include <Poco/Timestamp.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

// Per-client-address statistics and the limit of concurrent connections per
// address. Keeps one IpStats record per address text, answers the admission
// question of the connection filter, counts refused connections, and runs
// the "ipStatsExpiration" thread that drops records of addresses that have
// been quiet for long (never one that still has connections).
//
// Lock order: walk mutex, then access mutex, then a record's lock. The walk
// mutex is held across a whole pass over the records (expiry, metrics); the
// access mutex for each lookup, insertion or visited record.
class IpStatsManager : public Poco::Runnable
{
public:
    using Clock = std::function<Poco::Timestamp()>;

    struct ExpiryPass
    {
        int entries = 0;
        int expired = 0;
    };

    IpStatsManager();
    // With a clock of its own, for tests of the time rules.
    explicit IpStatsManager(Clock clock);
    ~IpStatsManager() override;

    IpStatsManager(const IpStatsManager&) = delete;
    IpStatsManager& operator=(const IpStatsManager&) = delete;

    // Settings; values below the minimum are raised to it.
    void setGcInterval(int minutes);        // at least 1
    void setGcMaxIdleTime(int minutes);     // at least 1
    void setTimeBucketSize(int minutes);    // at least 1
    void setMetricsTopIpCount(int count);   // at least 0
    void setMaxConcurrentPerIp(int limit);  // at least 50

    int getGcInterval() const { return m_gcInterval.load(); }
    int getGcMaxIdleTime() const { return m_gcMaxIdleTime.load(); }
    int getTimeBucketSize() const { return m_timeBucketSize.load(); }
    int getMetricsTopIpCount() const { return m_metricsTopIpCount.load(); }
    int getMaxConcurrentPerIp() const { return m_maxConcurrentPerIp.load(); }
    // Connections refused by the per-address limit since start.
    uint64_t getBlocked() const { return m_blocked.load(); }

    // Counts the attempt of ip and answers whether it is below its limit.
    bool shouldAllowConnection(const std::string& ip);
    // One more open connection of ip (the factory, before the connection
    // object is made).
    void addActiveConnection(const std::string& ip);
    // The record of ip, made when missing.
    IpStats& operator[](const std::string& ip);

    // Binds a connection object to the record of ip / releases it again
    // (IpStatsSession); a bound record is never expired.
    IpStats& attachSession(const std::string& ip);

    void start();
    void stop();
    void run() override;

    // One expiry pass: drops every record idle for longer than the maximum
    // idle time that has no open connection and no bound connection object.
    ExpiryPass expireIdleRecords();

    // Visits every record in ascending address order while holding the walk
    // mutex, and the access mutex for each visit (the metrics walk).
    void forEachRecord(const std::function<void(const std::string& ip, const IpStats& stats)>& visitor);

    size_t recordCount();

    // Time rules shared by the records.
    Poco::Timestamp now() const { return m_clock ? m_clock() : Poco::Timestamp(); }
    int64_t bucketLengthSeconds() const { return int64_t{m_timeBucketSize.load()} * 60; }
    int64_t windowSeconds() const
    {
        return (int64_t{m_gcMaxIdleTime.load()} + int64_t{m_timeBucketSize.load()}) * 60;
    }

private:
    // Visits every record in order, taking the locks as documented (walk,
    // then access per step); a step that returns true erases its record.
    void walkRecords(const std::function<bool(const std::string& ip, IpStats& stats)>& step);
    IpStats& recordLocked(const std::string& ip);

    const Clock m_clock;
    std::map<std::string, IpStats> m_records;
    std::recursive_mutex m_walkMutex;
    std::recursive_mutex m_accessMutex;
    Poco::Thread m_thread;
    std::mutex m_threadMutex; // start/stop
    bool m_threadStarted = false; // started and not yet joined
    std::mutex m_sleepMutex;
    std::condition_variable m_sleepWake;
    bool m_stopRequested = false; // guarded by m_sleepMutex
    std::atomic<int> m_gcInterval{5};
    std::atomic<int> m_gcMaxIdleTime{65};
    std::atomic<int> m_timeBucketSize{5};
    std::atomic<int> m_metricsTopIpCount{5};
    std::atomic<int> m_maxConcurrentPerIp{500};
    std::atomic<uint64_t> m_blocked{0};
};
