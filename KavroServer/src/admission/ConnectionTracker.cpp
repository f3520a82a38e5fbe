#include "admission/ConnectionTracker.h"

#include "admission/AdmissionLogger.h"

#include <boost/make_shared.hpp>

#include <system_error>
#include <vector>

namespace
{
// Registration instant plus the allowed duration, saturated instead of
// overflowing for absurdly large durations.
ConnectionWrapper::Clock::time_point expiryFrom(ConnectionWrapper::Clock::time_point now, std::chrono::seconds duration)
{
    using Clock = ConnectionWrapper::Clock;
    const auto room = Clock::time_point::max() - now;
    if (duration > std::chrono::duration_cast<std::chrono::seconds>(room))
        return Clock::time_point::max();
    return now + duration;
}
} // namespace

ConnectionTracker::ConnectionTracker() = default;

ConnectionTracker::~ConnectionTracker()
{
    stop();
}

void ConnectionTracker::setMaxConnectionDuration(std::chrono::seconds duration)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_maxDuration = duration;
}

std::chrono::seconds ConnectionTracker::getMaxConnectionDuration() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_maxDuration;
}

bool ConnectionTracker::start()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_thread.joinable())
        return true;
    m_running = true;
    try
    {
        m_thread = std::thread([this] { run(); });
    }
    catch (const std::system_error&)
    {
        m_running = false;
        return false;
    }
    return true;
}

void ConnectionTracker::stop()
{
    std::thread thread;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_running = false;
        m_wake.notify_all();
        thread.swap(m_thread);
    }
    if (thread.joinable())
        thread.join();
}

boost::shared_ptr<ConnectionWrapper> ConnectionTracker::registerConnection(const Poco::Net::StreamSocket& socket)
{
    boost::shared_ptr<ConnectionWrapper> wrapper;
    bool shuttingDown = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        const auto expiresAt = expiryFrom(ConnectionWrapper::Clock::now(), m_maxDuration);
        wrapper = boost::make_shared<ConnectionWrapper>(ConnectionWrapper::Token(), *this, socket, expiresAt);
        m_connections.push_back(wrapper);
        wrapper->setIterator(std::prev(m_connections.end()));
        // With one duration for all, this wakes the thread only for a
        // registration into an empty list.
        if (expiresAt < m_sleepingUntil)
        {
            m_sleepingUntil = ConnectionWrapper::Clock::time_point::min();
            m_wake.notify_all();
        }
        shuttingDown = m_shutDown;
    }
    // A connection that began just as the server shut down must not hold its
    // worker (and so the shutdown) until its read times out.
    if (shuttingDown)
        wrapper->closeConnection();
    return wrapper;
}

boost::shared_ptr<ConnectionWrapper> ConnectionTracker::getFirstEntry()
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return firstLiveEntryLocked();
}

size_t ConnectionTracker::size() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_connections.size();
}

boost::shared_ptr<ConnectionWrapper> ConnectionTracker::firstLiveEntryLocked()
{
    // An entry whose wrapper is being destroyed right now is skipped here;
    // the wrapper's destructor removes it as soon as it gets the lock.
    for (const auto& entry : m_connections)
    {
        if (auto wrapper = entry.lock())
            return wrapper;
    }
    return {};
}

void ConnectionTracker::removeLocked(ConnectionWrapper& wrapper)
{
    if (!wrapper.m_registered)
        return;
    m_connections.erase(wrapper.m_position);
    wrapper.m_position = m_connections.end();
    wrapper.m_registered = false;
}

void ConnectionTracker::shutdownAll()
{
    std::vector<boost::shared_ptr<ConnectionWrapper>> live;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_shutDown = true;
        for (const auto& entry : m_connections)
        {
            if (auto wrapper = entry.lock())
                live.push_back(wrapper);
        }
    }
    // Outside the lock: closing unregisters, and dropping the last reference
    // to a wrapper re-enters the lock through its destructor.
    for (const auto& wrapper : live)
        wrapper->closeConnection();
}

void ConnectionTracker::run()
{
    std::unique_lock<std::recursive_mutex> lock(m_mutex);
    while (m_running)
    {
        auto first = firstLiveEntryLocked();
        if (!first)
        {
            m_sleepingUntil = ConnectionWrapper::Clock::time_point::max();
            m_wake.wait(lock);
            m_sleepingUntil = ConnectionWrapper::Clock::time_point::min();
            continue;
        }
        if (!first->isExpired())
        {
            const auto deadline = first->expiresAt();
            // Do not keep the connection's wrapper alive while sleeping.
            first.reset();
            m_sleepingUntil = deadline;
            if (deadline == ConnectionWrapper::Clock::time_point::max())
                m_wake.wait(lock);
            else
                m_wake.wait_until(lock, deadline);
            m_sleepingUntil = ConnectionWrapper::Clock::time_point::min();
            continue;
        }
        admissionLogger().information("connection is expired; forcibly closing");
        first->closeConnection();
        ++m_timedOut;
        // Dropping the last reference here (the connection ended meanwhile)
        // re-enters the lock through the wrapper's destructor.
        first.reset();
    }
}
