#pragma once

#include <Poco/ThreadPool.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

// Holds keep-alive connections while they wait for their next request, so
// that a waiting connection holds no thread. A few loop threads wait on all
// of them with epoll. When bytes arrive, the connection looks at them (they
// are peeked, not consumed) and either answers a short request right there
// on the loop thread and waits again, or goes back to a worker thread of the
// pool to be served as before, or ends. A connection that waits longer than
// the idle time-out ends, as a thread waiting for its next request would.
//
// A connection is owned by the loop while it waits; it ends (its last
// reference is dropped) on the loop thread.
class KeepAliveLoop
{
public:
    enum class Next
    {
        Wait,   // answered (or nothing to do): wait for the next request
        Resume, // continue on a worker thread: resume() is called there
        End     // the connection ends
    };

    class Connection
    {
    public:
        virtual ~Connection() = default;
        virtual int descriptor() const = 0;
        // Connections are counted per group while they wait (a listening port).
        virtual int group() const = 0;
        // On the loop thread: length > 0 bytes have arrived, the first of them
        // in peeked (not consumed), and little or nothing sent earlier waits
        // in the socket's send queue. Must not block.
        virtual Next onArrival(const char* peeked, std::size_t length) = 0;
        // On a worker thread, after onArrival() returned Resume or when the
        // arrived bytes did not fit the peek buffer.
        virtual void resume() = 0;
    };

    // Bytes looked at before a request is answered on the loop thread.
    static constexpr std::size_t PEEK_SIZE = 4096;

    // threads: loop threads (at least one); idleTimeout: how long a connection
    // may wait for its next request.
    KeepAliveLoop(Poco::ThreadPool& workers, int threads, std::chrono::milliseconds idleTimeout);
    ~KeepAliveLoop();

    KeepAliveLoop(const KeepAliveLoop&) = delete;
    KeepAliveLoop& operator=(const KeepAliveLoop&) = delete;

    // Takes a connection that waits for its next request (nothing of it may
    // be buffered in user space). False, and the caller keeps it, when the
    // loop has stopped or the descriptor cannot be watched.
    bool park(const std::shared_ptr<Connection>& connection);

    // Ends every waiting connection and joins the loop threads; later park()
    // calls are refused. Also done by the destructor.
    void stop();

    // Connections of the group waiting now.
    std::size_t waiting(int group) const;
    std::size_t waiting() const;

private:
    using Clock = std::chrono::steady_clock;

    // A place in the order of deadlines. All connections wait for the same
    // time, so the order is the order of their last park or answer.
    struct Deadline
    {
        Clock::time_point at;
        int descriptor;
    };

    struct Entry
    {
        std::shared_ptr<Connection> connection;
        std::list<Deadline>::iterator deadline;
    };

    // One loop thread with its own epoll instance and connections.
    struct Shard
    {
        int epoll = -1;
        int wake = -1; // eventfd that wakes the thread for stop()
        mutable std::mutex mutex;
        std::unordered_map<int, Entry> entries;   // by descriptor
        std::list<Deadline> deadlines;            // earliest first
        std::unordered_map<int, std::size_t> groups;
        std::thread thread;
    };

    void run(Shard& shard);
    void handle(Shard& shard, int descriptor, std::vector<char>& peek);
    // Removes the entry and stops watching its descriptor; returns its connection.
    std::shared_ptr<Connection> takeLocked(Shard& shard, int descriptor);
    void startWorker(std::shared_ptr<Connection> connection);
    void expire(Shard& shard);
    int waitMilliseconds(const Shard& shard) const;

    Poco::ThreadPool& m_workers;
    const std::chrono::milliseconds m_idleTimeout;
    std::vector<std::unique_ptr<Shard>> m_shards;
    std::atomic<std::size_t> m_next{0};
    std::atomic<bool> m_stopped{false};
    std::mutex m_stopMutex;
};
