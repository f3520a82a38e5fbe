#pragma once

#include "admission/ConnectionWrapper.h"

#include <Poco/Net/StreamSocket.h>

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// Registry of the live TCP connections with the instant each one has to end,
// and a thread that ends every connection that outlives the allowed duration.
//
// All connections get the same duration and the list is kept in registration
// order, so its first live entry is always the next to expire: the thread
// sleeps until that instant (or without limit while the list is empty) and
// never scans the list.
class ConnectionTracker
{
public:
    ConnectionTracker();
    ~ConnectionTracker();

    ConnectionTracker(const ConnectionTracker&) = delete;
    ConnectionTracker& operator=(const ConnectionTracker&) = delete;

    // Lifetime of connections registered from now on.
    void setMaxConnectionDuration(std::chrono::seconds duration);
    std::chrono::seconds getMaxConnectionDuration() const;

    // Starts the expiry thread; true when it runs (also when it already ran).
    bool start();
    // Stops the expiry thread and waits for it; harmless when never started.
    void stop();

    // Shuts down the socket of every live connection so that threads blocked
    // in a read or write return at once, and of every connection registered
    // later; used when the server shuts down.
    void shutdownAll();

    // Registers an accepted socket; the caller keeps the returned wrapper for
    // the life of the connection.
    boost::shared_ptr<ConnectionWrapper> registerConnection(const Poco::Net::StreamSocket& socket);

    // Connections ended for exceeding the allowed duration.
    uint32_t getTimedOut() const { return m_timedOut.load(); }

    // The first registered connection that still exists, or null.
    boost::shared_ptr<ConnectionWrapper> getFirstEntry();

    // Entries in the list (every one belongs to a live wrapper).
    size_t size() const;

    // The expiry loop run by the tracker's thread.
    void run();

private:
    friend class ConnectionWrapper;

    boost::shared_ptr<ConnectionWrapper> firstLiveEntryLocked();
    void removeLocked(ConnectionWrapper& wrapper);

    // Recursive: the last strong reference to a wrapper may be dropped while
    // the lock is held, and the wrapper's destructor then unregisters.
    mutable std::recursive_mutex m_mutex;
    std::condition_variable_any m_wake;
    ConnectionWrapper::List m_connections;
    std::chrono::seconds m_maxDuration{60};
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    // The instant the thread sleeps until (max: without limit); a registration
    // that expires earlier wakes it.
    ConnectionWrapper::Clock::time_point m_sleepingUntil = ConnectionWrapper::Clock::time_point::min();
    std::atomic<uint32_t> m_timedOut{0};
    bool m_shutDown = false; // guarded by m_mutex
};
