/*
 * Maps each address text to an IpStats record and answers admission, counting refusals. The access
 * mutex guards every lookup and insertion and each visited record. The walk mutex keeps whole
 * passes apart, and passes are the only place records are erased. A background thread sleeps for
 * the collection interval on a condition variable, wakes early on stop, and runs an expiry pass
 * that it logs. Settings are atomics read at each use, so a change applies from the next pass or
 * call.
 */
#include "admission/IpStatsManager.h"

#include "admission/AdmissionLogger.h"

#include <Poco/Format.h>

#include <algorithm>
#include <chrono>
#include <tuple>
#include <utility>

namespace
{
// A century in minutes: 100 * 366 * 24 * 60 = 52,704,000, which fits an int.
constexpr int kMaxSleepMinutes = 100 * 366 * 24 * 60;
} // namespace

// Passes an empty Clock, so now() falls back to the current time.
IpStatsManager::IpStatsManager() : IpStatsManager(Clock())
{
}

// The thread is only named here; it runs once start() is called.
IpStatsManager::IpStatsManager(Clock clock) : m_clock(std::move(clock)), m_thread("ipStatsExpiration")
{
}

IpStatsManager::~IpStatsManager()
{
    // Joins the thread before the members it uses are destroyed.
    stop();
}

void IpStatsManager::setGcInterval(int minutes)
{
    // Values below 1, such as 0 or -3, are stored as 1.
    m_gcInterval = std::max(minutes, 1);
}

void IpStatsManager::setGcMaxIdleTime(int minutes)
{
    m_gcMaxIdleTime = std::max(minutes, 1);
}

void IpStatsManager::setTimeBucketSize(int minutes)
{
    m_timeBucketSize = std::max(minutes, 1);
}

void IpStatsManager::setMetricsTopIpCount(int count)
{
    m_metricsTopIpCount = std::max(count, 0);
}

void IpStatsManager::setMaxConcurrentPerIp(int limit)
{
    // A requested limit of 10 is stored as 50.
    m_maxConcurrentPerIp = std::max(limit, 50);
}

IpStats& IpStatsManager::recordLocked(const std::string& ip)
{
    // Builds the non-copyable IpStats in place with this manager; for a known address emplace
    // returns the existing record. Map nodes never move, so the reference stays valid until a walk
    // erases it.
    return m_records.emplace(std::piecewise_construct, std::forward_as_tuple(ip), std::forward_as_tuple(*this))
        .first->second;
}

bool IpStatsManager::shouldAllowConnection(const std::string& ip)
{
    std::lock_guard<std::recursive_mutex> access(m_accessMutex);
    IpStats& stats = recordLocked(ip);
    // The attempt is counted even when it is refused.
    stats.logConnectionAttempt();
    // Checked before the new connection is added: with a limit of 500, 499 open connections are
    // allowed and 500 are refused.
    if (stats.getCurrentConnectionCount() >= static_cast<uint32_t>(m_maxConcurrentPerIp.load()))
    {
        ++m_blocked;
        return false;
    }
    return true;
}

void IpStatsManager::addActiveConnection(const std::string& ip)
{
    std::lock_guard<std::recursive_mutex> access(m_accessMutex);
    recordLocked(ip).addActiveConnection();
}

IpStats& IpStatsManager::operator[](const std::string& ip)
{
    std::lock_guard<std::recursive_mutex> access(m_accessMutex);
    // The reference outlives the lock; it stays valid until an expiry pass erases the record.
    return recordLocked(ip);
}

IpStats& IpStatsManager::attachSession(const std::string& ip)
{
    std::lock_guard<std::recursive_mutex> access(m_accessMutex);
    IpStats& stats = recordLocked(ip);
    // Attaching under the access mutex means no expiry step can find the record unused between the
    // lookup and the attach.
    stats.attachSession();
    return stats;
}

void IpStatsManager::start()
{
    std::lock_guard<std::mutex> lock(m_threadMutex);
    if (m_threadStarted)
        return;
    {
        std::lock_guard<std::mutex> sleepLock(m_sleepMutex);
        // Cleared so that a restart after stop() runs again.
        m_stopRequested = false;
    }
    m_thread.start(*this);
    m_threadStarted = true;
}

void IpStatsManager::stop()
{
    std::lock_guard<std::mutex> lock(m_threadMutex);
    {
        std::lock_guard<std::mutex> sleepLock(m_sleepMutex);
        // Set under the sleep mutex before notifying, so the waiting predicate cannot miss it.
        m_stopRequested = true;
    }
    m_sleepWake.notify_all();
    if (m_threadStarted)
    {
        m_thread.join();
        m_threadStarted = false;
    }
}

void IpStatsManager::run()
{
    for (;;)
    {
        {
            std::unique_lock<std::mutex> sleepLock(m_sleepMutex);
            // Capped at a century so the wake-up instant cannot overflow.
            const std::chrono::minutes interval(std::min(m_gcInterval.load(), kMaxSleepMinutes));
            // With a predicate, spurious wake-ups are rechecked; it returns true only when a stop
            // was requested.
            if (m_sleepWake.wait_for(sleepLock, interval, [this] { return m_stopRequested; }))
                break;
        }

        // A default-constructed Timestamp is now; elapsed() is in microseconds.
        const Poco::Timestamp passStart;
        const ExpiryPass pass = expireIdleRecords();
        const double elapsedMs = static_cast<double>(passStart.elapsed()) / 1000.0;
        admissionLogger().debug(Poco::format("IP Stats Expiration: %?d entries, expired %?d [%.0fms exec]",
                                             pass.entries, pass.expired, elapsedMs));
    }
}

IpStatsManager::ExpiryPass IpStatsManager::expireIdleRecords()
{
    ExpiryPass pass;
    // Minutes to seconds: the default 65 gives 3,900 s.
    const double idleLimit = static_cast<double>(m_gcMaxIdleTime.load()) * 60.0;
    walkRecords([&](const std::string&, IpStats& stats) {
        ++pass.entries;
        const bool expired = stats.idletime() > idleLimit && stats.isUnused();
        if (expired)
            ++pass.expired;
        return expired;
    });
    return pass;
}

void IpStatsManager::forEachRecord(const std::function<void(const std::string& ip, const IpStats& stats)>& visitor)
{
    walkRecords([&](const std::string& ip, IpStats& stats) {
        visitor(ip, stats);
        // Never asks for an erase, so a metrics walk leaves every record in place.
        return false;
    });
}

void IpStatsManager::walkRecords(const std::function<bool(const std::string& ip, IpStats& stats)>& step)
{
    std::lock_guard<std::recursive_mutex> walk(m_walkMutex);
    std::map<std::string, IpStats>::iterator it;
    {
        std::lock_guard<std::recursive_mutex> access(m_accessMutex);
        it = m_records.begin();
    }
    // Only a walk erases records, and walks hold the walk mutex, so the
    // iterator stays valid while admissions insert between two steps.
    for (;;)
    {
        // The access mutex is held per step only, so admissions can run between two steps.
        std::lock_guard<std::recursive_mutex> access(m_accessMutex);
        if (it == m_records.end())
            break;
        if (step(it->first, it->second))
            it = m_records.erase(it);
        else
            ++it;
    }
}

size_t IpStatsManager::recordCount()
{
    std::lock_guard<std::recursive_mutex> access(m_accessMutex);
    return m_records.size();
}
