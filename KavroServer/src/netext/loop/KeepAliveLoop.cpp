#include "netext/loop/KeepAliveLoop.h"

#include "netext/shared/ToErrorHandler.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace
{
constexpr int EVENTS_PER_WAIT = 256;

// On a loop thread: the costly work of its current turn so far; unset on
// other threads.
thread_local std::optional<std::chrono::steady_clock::duration> t_costlyWork;

// Serves one connection on a worker thread, counted among the working ones
// of its group from its hand-over until it has finished there.
class ResumeTask
{
public:
    static void start(WorkerThreads& workers, std::shared_ptr<KeepAliveLoop::Connection> connection,
                      std::shared_ptr<KeepAliveLoop::GroupCounts> working, bool ahead)
    {
        auto task = std::make_shared<ResumeTask>(std::move(connection), std::move(working));
        // Throws when no thread is available; the task is then dropped.
        std::function<void()> run = [task] { task->m_connection->resume(); };
        if (ahead)
            workers.startAhead(std::move(run));
        else
            workers.start(std::move(run));
    }

    ResumeTask(std::shared_ptr<KeepAliveLoop::Connection> connection, std::shared_ptr<KeepAliveLoop::GroupCounts> working)
        : m_connection(std::move(connection)), m_working(std::move(working)), m_group(m_connection->group())
    {
        m_working->add(m_group, 1);
    }

    ~ResumeTask() { m_working->add(m_group, -1); }

    ResumeTask(const ResumeTask&) = delete;
    ResumeTask& operator=(const ResumeTask&) = delete;

private:
    std::shared_ptr<KeepAliveLoop::Connection> m_connection;
    std::shared_ptr<KeepAliveLoop::GroupCounts> m_working;
    const int m_group;
};

// onReadable() or onWritable() of a connection; whatever it throws ends the
// connection, never the loop thread.
KeepAliveLoop::Next turn(KeepAliveLoop::Connection& connection, bool sending)
{
    KeepAliveLoop::Next next = KeepAliveLoop::Next::End;
    toErrorHandler([&] { next = sending ? connection.onWritable() : connection.onReadable(); });
    return next;
}

constexpr uint32_t READING = EPOLLIN | EPOLLRDHUP;
constexpr uint32_t WRITING = EPOLLOUT;

void closeDescriptor(int& descriptor)
{
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = -1;
}
} // namespace

KeepAliveLoop::KeepAliveLoop(WorkerThreads& workers, int threads, std::chrono::milliseconds idleTimeout)
    : m_workers(workers), m_idleTimeout(idleTimeout)
{
    const int count = std::max(1, threads);
    for (int i = 0; i < count; ++i)
    {
        auto shard = std::make_unique<Shard>();
        shard->epoll = ::epoll_create1(EPOLL_CLOEXEC);
        shard->sends = ::epoll_create1(EPOLL_CLOEXEC);
        shard->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        bool watched = shard->epoll >= 0 && shard->sends >= 0 && shard->wake >= 0;
        for (const int watchedDescriptor : {shard->wake, shard->sends})
        {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = watchedDescriptor;
            watched = watched && ::epoll_ctl(shard->epoll, EPOLL_CTL_ADD, watchedDescriptor, &event) == 0;
        }
        if (!watched)
        {
            const int error = errno;
            closeDescriptor(shard->epoll);
            closeDescriptor(shard->sends);
            closeDescriptor(shard->wake);
            stop();
            throw Poco::SystemException("cannot create the keep-alive loop", error);
        }
        m_shards.push_back(std::move(shard));
    }
    for (auto& shard : m_shards)
        shard->thread = std::thread([this, raw = shard.get()] { run(*raw); });
}

KeepAliveLoop::~KeepAliveLoop()
{
    stop();
}

bool KeepAliveLoop::park(const std::shared_ptr<Connection>& connection)
{
    return enter(connection, m_idleTimeout, false);
}

bool KeepAliveLoop::park(const std::shared_ptr<Connection>& connection, std::chrono::milliseconds timeout)
{
    if (!enter(connection, timeout, false))
        return false;
    m_admitted.add(connection->group(), 1);
    return true;
}

bool KeepAliveLoop::parkSending(const std::shared_ptr<Connection>& connection, std::chrono::milliseconds checkInterval)
{
    return enter(connection, checkInterval, true);
}

bool KeepAliveLoop::enter(const std::shared_ptr<Connection>& connection, std::chrono::milliseconds timeout,
                          bool sending)
{
    const int descriptor = connection->descriptor();
    if (descriptor < 0 || m_shards.empty())
        return false;
    Shard& shard = *m_shards[m_next.fetch_add(1, std::memory_order_relaxed) % m_shards.size()];
    std::lock_guard<std::mutex> lock(shard.mutex);
    if (m_stopped.load())
        return false;
    // The entry exists before the descriptor is watched: the loop thread
    // finds it for the first event.
    const auto [position, inserted] =
        shard.entries.emplace(descriptor,
                              Entry{connection, timeout, nullptr, {}, {}, sending, false, false, false, false, {}});
    if (!inserted)
        return false;
    epoll_event event{};
    event.events = sending ? WRITING : READING;
    event.data.fd = descriptor;
    if (::epoll_ctl(sending ? shard.sends : shard.epoll, EPOLL_CTL_ADD, descriptor, &event) != 0)
    {
        shard.entries.erase(position);
        return false;
    }
    std::list<Deadline>& lane = shard.lanes[timeout];
    position->second.lane = &lane;
    position->second.deadline = lane.insert(lane.end(), {Clock::now() + timeout, descriptor});
    m_waitingCounts.add(connection->group(), 1);
    return true;
}

void KeepAliveLoop::stop()
{
    std::lock_guard<std::mutex> stopLock(m_stopMutex);
    m_stopped.store(true);
    for (auto& shard : m_shards)
    {
        const uint64_t one = 1;
        if (shard->wake >= 0 && ::write(shard->wake, &one, sizeof(one)) < 0)
        {
            // The counter is non-zero already: the thread wakes anyway.
        }
    }
    for (auto& shard : m_shards)
    {
        if (shard->thread.joinable())
            shard->thread.join();
        std::unordered_map<int, Entry> ending;
        {
            // Taken after the flag: a park() that holds the lock now has
            // finished its entry; every later one is refused.
            std::lock_guard<std::mutex> lock(shard->mutex);
            ending.swap(shard->entries);
            shard->lanes.clear();
            shard->timed.clear();
        }
        for (const auto& [descriptor, entry] : ending)
            m_waitingCounts.add(entry.connection->group(), -1);
        ending.clear(); // the connections end here, outside the lock
        closeDescriptor(shard->epoll);
        closeDescriptor(shard->sends);
        closeDescriptor(shard->wake);
    }
}

std::size_t KeepAliveLoop::waiting(int group) const
{
    return m_waitingCounts.count(group);
}

std::size_t KeepAliveLoop::open(int group) const
{
    return waiting(group) + m_working->count(group);
}

std::size_t KeepAliveLoop::admitted(int group) const
{
    return m_admitted.count(group);
}

void KeepAliveLoop::GroupCounts::add(int group, long change)
{
    {
        std::shared_lock<std::shared_mutex> lock(m_mutex);
        const auto found = m_counts.find(group);
        if (found != m_counts.end())
        {
            found->second->fetch_add(change, std::memory_order_relaxed);
            return;
        }
    }
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    auto& counter = m_counts[group];
    if (!counter)
        counter = std::make_unique<std::atomic<long>>(0);
    counter->fetch_add(change, std::memory_order_relaxed);
}

std::size_t KeepAliveLoop::GroupCounts::count(int group) const
{
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    const auto found = m_counts.find(group);
    return found == m_counts.end() ? 0 : static_cast<std::size_t>(std::max(0L, found->second->load(std::memory_order_relaxed)));
}

std::size_t KeepAliveLoop::waiting() const
{
    std::size_t count = 0;
    for (const auto& shard : m_shards)
    {
        std::lock_guard<std::mutex> lock(shard->mutex);
        count += shard->entries.size();
    }
    return count;
}

bool KeepAliveLoop::turnSpent()
{
    return t_costlyWork && *t_costlyWork >= TURN_BUDGET;
}

KeepAliveLoop::CostlyWork::CostlyWork() : m_start(Clock::now()) {}

KeepAliveLoop::CostlyWork::~CostlyWork()
{
    if (t_costlyWork)
        *t_costlyWork += Clock::now() - m_start;
}

void KeepAliveLoop::run(Shard& shard)
{
    std::array<epoll_event, EVENTS_PER_WAIT> events{};
    while (!m_stopped.load())
    {
        const int ready = ::epoll_wait(shard.epoll, events.data(), EVENTS_PER_WAIT, waitMilliseconds(shard));
        if (ready < 0 && errno != EINTR)
            break;
        t_costlyWork = Clock::duration::zero();
        // The waiting connections first: their answers are short, and a
        // fresh one waits for nothing else. Then a slice of sending.
        bool sendsReady = false;
        for (int i = 0; i < ready && !m_stopped.load(); ++i)
        {
            const int descriptor = events[i].data.fd;
            if (descriptor == shard.sends)
                sendsReady = true;
            else if (descriptor != shard.wake)
                handle(shard, descriptor);
        }
        if (sendsReady && !m_stopped.load())
            sendSlice(shard);
        expire(shard);
    }
}

void KeepAliveLoop::sendSlice(Shard& shard)
{
    std::array<epoll_event, SENDERS_PER_STEP> events{};
    const Clock::time_point end = Clock::now() + SEND_BUDGET;
    for (;;)
    {
        const int ready = ::epoll_wait(shard.sends, events.data(), SENDERS_PER_STEP, 0);
        for (int i = 0; i < ready && !m_stopped.load(); ++i)
            handle(shard, events[i].data.fd);
        // Fewer than asked: every sender that takes bytes has had its turn.
        if (ready < SENDERS_PER_STEP || m_stopped.load() || Clock::now() >= end)
            return;
    }
}

void KeepAliveLoop::handle(Shard& shard, int descriptor)
{
    std::shared_ptr<Connection> connection;
    bool sending = false;
    bool awaiting = false;
    {
        std::lock_guard<std::mutex> lock(shard.mutex);
        const auto found = shard.entries.find(descriptor);
        if (found == shard.entries.end())
            return;
        connection = found->second.connection;
        sending = found->second.sending;
        awaiting = found->second.awaiting;
        // Not ended for room while its turn runs (endIdleForRoom()).
        found->second.inTurn = true;
    }

    Next next = turn(*connection, sending);

    if (next == Next::Keep && !awaiting)
    {
        std::lock_guard<std::mutex> lock(shard.mutex);
        const auto found = shard.entries.find(descriptor);
        if (found != shard.entries.end())
            found->second.inTurn = false;
        return;
    }
    bool waitOver = false;
    // Asked outside the lock, as every call into the connection is.
    std::chrono::milliseconds receiveTime = next == Next::RequestBegun || next == Next::RequestBegunAnew
                                                ? connection->receiveTimeout()
                                                : std::chrono::milliseconds::zero();
    if (receiveTime <= std::chrono::milliseconds::zero())
        receiveTime = m_idleTimeout;
    std::shared_ptr<Connection> leaving;
    {
        std::lock_guard<std::mutex> lock(shard.mutex);
        const auto found = shard.entries.find(descriptor);
        if (found == shard.entries.end())
            return;
        Entry& entry = found->second;
        entry.inTurn = false;
        if (!sending && (next == Next::Await) != entry.awaiting && next != Next::Resume &&
            next != Next::ResumeAhead && next != Next::End)
        {
            // Not watchable for what it waits for: it ends.
            if (!watchLocked(shard, descriptor, entry, next == Next::Await))
                next = Next::End;
        }
        if (next == Next::Keep || (next == Next::Await && !sending))
            return;
        if (next == Next::Drain && sending)
        {
            if (entry.draining)
                return;
            epoll_event event{};
            event.events = WRITING | READING | EPOLLET;
            event.data.fd = descriptor;
            if (::epoll_ctl(shard.sends, EPOLL_CTL_MOD, descriptor, &event) == 0)
            {
                entry.draining = true;
                return;
            }
            // Not watchable so: it ends.
        }
        if (next == Next::Renew)
        {
            restartLocked(shard, entry, entry.time);
            return;
        }
        if (next == Next::RequestBegunAnew && !sending)
        {
            // The part before began no request: a new part has its own
            // receive time, unless the wait it interrupted is over.
            waitOver = entry.requestBegun && entry.resumeAt <= Clock::now();
            if (entry.requestBegun && !waitOver)
            {
                restartLocked(shard, entry, receiveTime);
                return;
            }
            if (!waitOver)
                next = Next::RequestBegun;
        }
        if (next == Next::RequestBegun && !sending)
        {
            // The first part of a request starts its receive time; what
            // follows of it does not start it again, or a peer sending a
            // byte now and then would hold the connection for ever.
            if (!entry.requestBegun)
            {
                entry.resumeAt = dueLocked(entry);
                restartLocked(shard, entry, receiveTime);
            }
            entry.requestBegun = true;
            return;
        }
        if (next == Next::NoRequest && !sending)
        {
            // Back to the wait the part interrupted, or its end.
            if (!entry.requestBegun)
                return;
            entry.requestBegun = false;
            waitOver = entry.resumeAt <= Clock::now();
            if (!waitOver)
            {
                timeLocked(shard, entry, entry.resumeAt);
                return;
            }
        }
        if (next == Next::Wait)
        {
            // Answered, or the body is out: the idle time starts again.
            entry.requestBegun = false;
            if (sending)
            {
                // From the senders to the waiting connections.
                epoll_event event{};
                event.events = READING;
                event.data.fd = descriptor;
                ::epoll_ctl(shard.sends, EPOLL_CTL_DEL, descriptor, nullptr);
                if (::epoll_ctl(shard.epoll, EPOLL_CTL_ADD, descriptor, &event) == 0)
                {
                    entry.sending = false;
                    entry.draining = false;
                    restartLocked(shard, entry, m_idleTimeout);
                    return;
                }
                // Not watchable for its next request: it ends.
            }
            else
            {
                restartLocked(shard, entry, m_idleTimeout);
                return;
            }
        }
        leaving = takeLocked(shard, descriptor);
    }
    if ((next == Next::Resume || next == Next::ResumeAhead) && leaving)
        startWorker(std::move(leaving), next == Next::ResumeAhead);
    else if (waitOver && leaving)
        toErrorHandler([&] { leaving->onTimeout(); });
    // Otherwise the connection ends as the last references go, outside the lock.
}

bool KeepAliveLoop::watchLocked(Shard& shard, int descriptor, Entry& entry, bool awaiting)
{
    epoll_event event{};
    event.events = awaiting ? READING | EPOLLET : READING;
    event.data.fd = descriptor;
    if (::epoll_ctl(shard.epoll, EPOLL_CTL_MOD, descriptor, &event) != 0)
        return false;
    entry.awaiting = awaiting;
    return true;
}

std::shared_ptr<KeepAliveLoop::Connection> KeepAliveLoop::takeLocked(Shard& shard, int descriptor)
{
    const auto found = shard.entries.find(descriptor);
    if (found == shard.entries.end())
        return nullptr;
    // Not watched any more before anyone else may use or close it.
    ::epoll_ctl(found->second.sending ? shard.sends : shard.epoll, EPOLL_CTL_DEL, descriptor, nullptr);
    std::shared_ptr<Connection> connection = std::move(found->second.connection);
    if (found->second.lane)
        found->second.lane->erase(found->second.deadline);
    else
        shard.timed.erase(found->second.timedAt);
    m_waitingCounts.add(connection->group(), -1);
    shard.entries.erase(found);
    return connection;
}

void KeepAliveLoop::startWorker(std::shared_ptr<Connection> connection, bool ahead)
{
    // Without a thread for it the connection ends, as one the listener could not serve.
    toErrorHandler([&] { ResumeTask::start(m_workers, std::move(connection), m_working, ahead); });
}
