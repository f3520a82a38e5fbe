#pragma once

#include "netext/loop/WorkerThreads.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

// Holds connections while they wait for their next request (kept-alive
// ones; fresh ones before their first bytes and during a TLS handshake), so
// that a waiting connection holds no thread. A few loop threads wait on all
// of them with epoll. When bytes arrive, the connection takes them itself
// and either answers a short request right there on the loop thread and
// waits again, or goes back to a worker thread of the pool to be served as
// before, or ends. A connection that waits longer than
// the idle time-out ends, as a thread waiting for its next request would;
// one whose next request has begun to arrive ends when the rest has not
// come within its receive time-out, as a thread's receive would.
//
// The loop also sends bodies that need no thread (see parkSending()): it
// gives such a connection a turn whenever its socket takes bytes, and the
// connection waits for its next request once the body is out. Sending
// connections are watched apart from the waiting ones, and each turn first
// serves every waiting connection that is ready, then gives the senders at
// most SEND_BUDGET of sending: so a fresh or kept-alive connection is read
// within about one such slice however many senders take bytes all the time.
//
// A connection is owned by the loop while it waits; it ends (its last
// reference is dropped) on the loop thread.
class KeepAliveLoop
{
public:
    enum class Next
    {
        Wait,   // answered (or nothing to do): wait for the next request
        Keep,   // not done yet (a handshake; a body whose peer took too
                // little to count as reading): wait on, the time running on
        Renew,  // not done yet, but its time starts again
        Resume, // continue on a worker thread: resume() is called there
        ResumeAhead, // (onReadable) Resume, for a connection whose worker
                     // can act at once (its request has arrived whole): it
                     // gets a thread before the connections handed on
                     // earlier that still wait for one to be made, whose
                     // workers may first wait for their peers' bytes
                     // (WorkerThreads::startAhead())
        End,    // the connection ends
        RequestBegun, // (onReadable) the next request has begun to arrive
                      // (its first bytes, or part of a TLS record): the rest
                      // must arrive within receiveTimeout() from the first
                      // such answer since the connection last waited, as a
                      // receive on a worker thread must; later ones leave
                      // that time running. A connection woken with nothing
                      // arrived answers Keep: its idle time runs on.
        NoRequest,    // (onReadable) what arrived begins no request after
                      // all (part of a TLS record that turned out to carry
                      // no request bytes: a key update), or nothing did:
                      // the connection waits on with the deadline it had
                      // before the first RequestBegun since it last waited
                      // (it ends at once, onTimeout(), when that has
                      // passed); without such an answer before, as Keep.
        RequestBegunAnew, // (onReadable) NoRequest for the part reported
                          // before, and part of something new has arrived
                          // behind it: as RequestBegun, its receive time from
                          // now (the connection ends instead when the wait
                          // before the first part has passed).
        Await,   // (onReadable) part of what the connection waits for has
                 // arrived, and it has set its socket's low-water mark to
                 // the whole: woken again only when more bytes arrive (or
                 // the peer closes), not for those already there; the time
                 // runs on. The kernel ignores the mark while TCP memory is
                 // short and reports the socket readable with any byte in
                 // it; without this the loop would be woken for those bytes
                 // on every turn. Any other answer watches it as before.
        Drain    // (onWritable) the connection writes nothing more and waits
                 // for the peer to take what it wrote: woken only when its
                 // socket changes (room freed, the end acknowledged, bytes
                 // or the peer's end arrived, a hang-up, an error;
                 // edge-triggered, since a socket shut for writing is always
                 // writable: each turn must take every byte that arrived),
                 // and still asked onCheck() every check interval, the time
                 // running on.
    };

    class Connection
    {
    public:
        virtual ~Connection() = default;
        virtual int descriptor() const = 0;
        // Connections are counted per group while they wait (a listening port).
        virtual int group() const = 0;
        // On the loop thread: the descriptor is readable (bytes or the end of
        // the stream have arrived). Must not block; Wait when nothing was
        // there after all.
        virtual Next onReadable() = 0;
        // On the loop thread, while the connection sends (see parkSending()):
        // the socket takes bytes, or has failed. Must not block; Keep while
        // there is more, Wait once the connection waits for its next request.
        virtual Next onWritable() { return Next::End; }
        // How long the rest of a request may take once part of it has
        // arrived (Next::RequestBegun); zero: the idle time.
        virtual std::chrono::milliseconds receiveTimeout() { return std::chrono::milliseconds::zero(); }
        // On the loop thread, while the connection sends, each time its
        // check interval (see parkSending()) has passed since it was parked
        // or last asked: false ends it (onTimeout()), as a send whose peer
        // stopped reading, or one with nothing left to wait for. Must not
        // block. Without a body of its own to judge, a connection goes on.
        virtual bool onCheck() { return true; }
        // On a worker thread, after onReadable() or onWritable() returned Resume.
        virtual void resume() = 0;
        // On the loop thread, when the connection has waited its whole time
        // (it then ends). Must not block.
        virtual void onTimeout() {}
        // Under the loop's lock, while it waits for its next request with
        // nothing of it begun: true when it makes no progress at all (nothing
        // it was sent is still queued), so that it may end to give its room
        // to a newcomer (endIdleForRoom()). Must be quick.
        virtual bool idleWithoutProgress() const { return false; }
        // When it is ended so, before it is let go: it closes at once when
        // its last reference goes, without waiting for its peer.
        virtual void endAtOnce() {}
    };

    // Costly work that can wait (starting TLS, a handshake step) is limited
    // per turn (the handling of what one wait returned): on a loop thread,
    // turnSpent() is true once such work, each piece timed by a CostlyWork
    // around it, has taken TURN_BUDGET in this turn; false elsewhere. A
    // connection then returns Keep and leaves its bytes unread: it is
    // offered them again on a later turn, behind the connections that became
    // ready meanwhile. So a burst of handshakes holds up the quick answers of
    // the others on the same loop by at most the budget per turn, and quick
    // answers, which are not counted, never keep the costly work waiting
    // beyond the next turn.
    static bool turnSpent();
    static constexpr std::chrono::microseconds TURN_BUDGET{2000};
    // The sending a turn does at most, before the loop looks for waiting
    // connections again (a few senders' turns past it: the time is looked at
    // after every SENDERS_PER_STEP of them). Every sender the kernel reports
    // in a slice has its turn there, and the kernel reports the ready ones in
    // rotation: the slices go round all of them.
    static constexpr std::chrono::microseconds SEND_BUDGET{1000};
    static constexpr int SENDERS_PER_STEP = 8;

    class CostlyWork
    {
    public:
        CostlyWork();
        ~CostlyWork();
        CostlyWork(const CostlyWork&) = delete;
        CostlyWork& operator=(const CostlyWork&) = delete;

    private:
        std::chrono::steady_clock::time_point m_start;
    };

    // threads: loop threads (at least one); idleTimeout: how long a connection
    // may wait for its next request.
    KeepAliveLoop(WorkerThreads& workers, int threads, std::chrono::milliseconds idleTimeout);
    ~KeepAliveLoop();

    KeepAliveLoop(const KeepAliveLoop&) = delete;
    KeepAliveLoop& operator=(const KeepAliveLoop&) = delete;

    // Takes a connection that waits for its next request (nothing of it may
    // be buffered in user space). False, and the caller keeps it, when the
    // loop has stopped or the descriptor cannot be watched.
    bool park(const std::shared_ptr<Connection>& connection);
    // park() with a time of its own for the first wait (a fresh connection
    // waiting for its first bytes); after an answer it waits the idle time.
    bool park(const std::shared_ptr<Connection>& connection, std::chrono::milliseconds timeout);
    // Takes a connection that has bytes to send: onWritable() is called
    // whenever its socket takes bytes, while it returns Keep (a turn is no
    // sign that the peer reads: only onCheck() judges that) or Renew
    // (the check interval starts again). Once checkInterval has passed, the
    // connection is asked onCheck(), and again after each further
    // interval: false ends it (onTimeout()), as a blocked send would. False
    // as for park().
    bool parkSending(const std::shared_ptr<Connection>& connection, std::chrono::milliseconds checkInterval);

    // Ends every waiting connection and joins the loop threads; later park()
    // calls are refused. Also done by the destructor.
    void stop();

    // From any thread: ends the kept-alive connection that has waited idle
    // longest (waiting the idle time-out, nothing of a request begun, not in
    // a turn of its loop thread, idleWithoutProgress()). Its end runs here:
    // when the loop held its last reference its descriptor is closed by the
    // time this returns. False when there was none.
    bool endIdleForRoom();

    // Connections of the group waiting now.
    std::size_t waiting(int group) const;
    std::size_t waiting() const;
    // Connections of the group waiting now or served on a worker thread
    // after a wait: the open ones that no listener thread counts.
    std::size_t open(int group) const;
    // Connections of the group that came in through park() with a time of
    // their own (fresh ones), since the loop started: the accepted
    // connections that no listener counts.
    std::size_t admitted(int group) const;

    // Counts by group, safe from any thread. A group's counter is made once
    // (groups are listening ports) and then changed and read without taking
    // a lock exclusively: every new connection reads these for its
    // statistics line, and thousands arrive at once in a burst.
    class GroupCounts
    {
    public:
        void add(int group, long change);
        std::size_t count(int group) const;

    private:
        mutable std::shared_mutex m_mutex;
        std::unordered_map<int, std::unique_ptr<std::atomic<long>>> m_counts;
    };

private:
    using Clock = std::chrono::steady_clock;

    // A place in the order of deadlines. The connections of one lane wait
    // for the same time, so its order is the order of their last park or
    // answer.
    struct Deadline
    {
        Clock::time_point at;
        int descriptor;
    };

    using Timed = std::multimap<Clock::time_point, int>;

    struct Entry
    {
        std::shared_ptr<Connection> connection;
        std::chrono::milliseconds time; // it may wait: the time of its lane
        std::list<Deadline>* lane; // none while it waits for a deadline of its own
        std::list<Deadline>::iterator deadline;
        Timed::iterator timedAt; // without a lane: its place among the shard's `timed`
        bool sending; // watched for writability (onWritable) rather than bytes
        bool requestBegun; // waiting, a request begun: its receive time runs
        bool awaiting; // watched edge-triggered after Next::Await
        bool draining; // a sender watched edge-triggered after Next::Drain
        bool inTurn = false; // its loop thread calls into it outside the lock
        // After Next::RequestBegun: the deadline of the wait it interrupted,
        // for Next::NoRequest.
        Clock::time_point resumeAt;
    };
    using Lanes = std::map<std::chrono::milliseconds, std::list<Deadline>>;

    // One loop thread with its own epoll instance and connections.
    struct Shard
    {
        int epoll = -1; // the waiting connections, the wake descriptor and `sends`
        int sends = -1; // the sending connections: readable while any takes bytes
        int wake = -1; // eventfd that wakes the thread for stop()
        mutable std::mutex mutex;
        std::unordered_map<int, Entry> entries;   // by descriptor
        Lanes lanes;                              // by waiting time; each earliest first
        Timed timed;                              // deadlines of their own (Next::NoRequest)
        std::thread thread;
    };

    // Watches the connection with the given time for its first wait.
    bool enter(const std::shared_ptr<Connection>& connection, std::chrono::milliseconds timeout, bool sending);
    // Watches a reading entry's descriptor edge-triggered (Next::Await) or
    // not; false when it cannot be watched so.
    bool watchLocked(Shard& shard, int descriptor, Entry& entry, bool awaiting);
    // Moves the entry to the lane of the given time, its deadline from now.
    void restartLocked(Shard& shard, Entry& entry, std::chrono::milliseconds time);
    // Moves the entry to a deadline of its own (among the shard's `timed`).
    void timeLocked(Shard& shard, Entry& entry, Clock::time_point at);
    // The entry's deadline, wherever it waits.
    static Clock::time_point dueLocked(const Entry& entry);
    void run(Shard& shard);
    // At most SEND_BUDGET of turns for the senders that take bytes.
    void sendSlice(Shard& shard);
    void handle(Shard& shard, int descriptor);
    // Removes the entry and stops watching its descriptor; returns its connection.
    std::shared_ptr<Connection> takeLocked(Shard& shard, int descriptor);
    void startWorker(std::shared_ptr<Connection> connection, bool ahead);
    // Under the shard's lock: the entry waits idle (endIdleForRoom()).
    static bool idleLocked(const Entry& entry);
    void expire(Shard& shard);
    int waitMilliseconds(const Shard& shard) const;

    WorkerThreads& m_workers;
    const std::chrono::milliseconds m_idleTimeout;
    std::vector<std::unique_ptr<Shard>> m_shards;
    // Shared with the tasks on worker threads, which may end after the loop.
    const std::shared_ptr<GroupCounts> m_working = std::make_shared<GroupCounts>();
    GroupCounts m_admitted;
    GroupCounts m_waitingCounts; // by group, of the connections waiting in the shards
    std::atomic<std::size_t> m_next{0};
    std::atomic<bool> m_stopped{false};
    std::mutex m_stopMutex;
};
