#include "netext/KeepAliveLoop.h"

#include "netext/ToErrorHandler.h"

#include <Poco/Exception.h>
#include <Poco/Runnable.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
constexpr int EVENTS_PER_WAIT = 256;
// Without waiting connections the thread still looks at its deadlines now
// and then (a park does not wake it).
constexpr int EMPTY_WAIT_MS = 1000;
// Bytes that may still wait in a socket's send queue when a request is
// answered on the loop thread: the smallest send buffer leaves room beside
// them for any short answer.
constexpr int MAX_QUEUED_FOR_ANSWER = 4096;

// Serves one connection on a pool thread. The pool takes a reference to its
// task, not ownership: the task owns itself from start() until its run()
// has finished.
class ResumeTask : public Poco::Runnable
{
public:
    static void start(Poco::ThreadPool& pool, std::shared_ptr<KeepAliveLoop::Connection> connection)
    {
        auto task = std::unique_ptr<ResumeTask>(new ResumeTask(std::move(connection)));
        pool.start(*task); // throws when no thread is available; the task is then dropped
        task.release();    // run() deletes it
    }

    void run() override
    {
        const std::unique_ptr<ResumeTask> self(this);
        toErrorHandler([this] { m_connection->resume(); });
    }

private:
    explicit ResumeTask(std::shared_ptr<KeepAliveLoop::Connection> connection) : m_connection(std::move(connection)) {}

    std::shared_ptr<KeepAliveLoop::Connection> m_connection;
};

// onArrival() of a connection; whatever it throws ends the connection, never
// the loop thread.
KeepAliveLoop::Next arrival(KeepAliveLoop::Connection& connection, const char* peeked, std::size_t length)
{
    KeepAliveLoop::Next next = KeepAliveLoop::Next::End;
    toErrorHandler([&] { next = connection.onArrival(peeked, length); });
    return next;
}

void closeDescriptor(int& descriptor)
{
    if (descriptor >= 0)
        ::close(descriptor);
    descriptor = -1;
}
} // namespace

KeepAliveLoop::KeepAliveLoop(Poco::ThreadPool& workers, int threads, std::chrono::milliseconds idleTimeout)
    : m_workers(workers), m_idleTimeout(idleTimeout)
{
    const int count = std::max(1, threads);
    for (int i = 0; i < count; ++i)
    {
        auto shard = std::make_unique<Shard>();
        shard->epoll = ::epoll_create1(EPOLL_CLOEXEC);
        shard->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (shard->epoll < 0 || shard->wake < 0)
        {
            closeDescriptor(shard->epoll);
            closeDescriptor(shard->wake);
            stop();
            throw Poco::SystemException("cannot create the keep-alive loop", errno);
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = shard->wake;
        ::epoll_ctl(shard->epoll, EPOLL_CTL_ADD, shard->wake, &event);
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
    const int descriptor = connection->descriptor();
    if (descriptor < 0 || m_shards.empty())
        return false;
    Shard& shard = *m_shards[m_next.fetch_add(1, std::memory_order_relaxed) % m_shards.size()];
    std::lock_guard<std::mutex> lock(shard.mutex);
    if (m_stopped.load())
        return false;
    // The entry exists before the descriptor is watched: the loop thread
    // finds it for the first event.
    const auto [position, inserted] = shard.entries.emplace(descriptor, Entry{connection, {}});
    if (!inserted)
        return false;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = descriptor;
    if (::epoll_ctl(shard.epoll, EPOLL_CTL_ADD, descriptor, &event) != 0)
    {
        shard.entries.erase(position);
        return false;
    }
    position->second.deadline = shard.deadlines.insert(shard.deadlines.end(), {Clock::now() + m_idleTimeout, descriptor});
    ++shard.groups[connection->group()];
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
            shard->deadlines.clear();
            shard->groups.clear();
        }
        ending.clear(); // the connections end here, outside the lock
        closeDescriptor(shard->epoll);
        closeDescriptor(shard->wake);
    }
}

std::size_t KeepAliveLoop::waiting(int group) const
{
    std::size_t count = 0;
    for (const auto& shard : m_shards)
    {
        std::lock_guard<std::mutex> lock(shard->mutex);
        const auto found = shard->groups.find(group);
        if (found != shard->groups.end())
            count += found->second;
    }
    return count;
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

void KeepAliveLoop::run(Shard& shard)
{
    std::array<epoll_event, EVENTS_PER_WAIT> events{};
    std::vector<char> peek(PEEK_SIZE);
    while (!m_stopped.load())
    {
        const int ready = ::epoll_wait(shard.epoll, events.data(), EVENTS_PER_WAIT, waitMilliseconds(shard));
        if (ready < 0 && errno != EINTR)
            break;
        for (int i = 0; i < ready && !m_stopped.load(); ++i)
        {
            if (events[i].data.fd != shard.wake)
                handle(shard, events[i].data.fd, peek);
        }
        expire(shard);
    }
}

void KeepAliveLoop::handle(Shard& shard, int descriptor, std::vector<char>& peek)
{
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard<std::mutex> lock(shard.mutex);
        const auto found = shard.entries.find(descriptor);
        if (found == shard.entries.end())
            return;
        connection = found->second.connection;
    }

    Next next = Next::End;
    const ssize_t received = ::recv(descriptor, peek.data(), peek.size(), MSG_PEEK | MSG_DONTWAIT);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return; // nothing after all: keep waiting
    if (received > 0)
    {
        // An answer given here must never wait for the peer to read: with
        // earlier bytes still queued for it, the connection goes to a thread.
        int queued = 0;
        if (::ioctl(descriptor, SIOCOUTQ, &queued) != 0 || queued > MAX_QUEUED_FOR_ANSWER)
            next = Next::Resume;
        else
            next = arrival(*connection, peek.data(), static_cast<std::size_t>(received));
    }
    // received == 0: the peer closed while waiting; an error ends it as well.

    std::shared_ptr<Connection> leaving;
    {
        std::lock_guard<std::mutex> lock(shard.mutex);
        if (next == Next::Wait)
        {
            // Answered: the idle time starts again.
            const auto found = shard.entries.find(descriptor);
            if (found != shard.entries.end())
            {
                found->second.deadline->at = Clock::now() + m_idleTimeout;
                shard.deadlines.splice(shard.deadlines.end(), shard.deadlines, found->second.deadline);
            }
            return;
        }
        leaving = takeLocked(shard, descriptor);
    }
    if (next == Next::Resume && leaving)
        startWorker(std::move(leaving));
    // Otherwise the connection ends as the last references go, outside the lock.
}

std::shared_ptr<KeepAliveLoop::Connection> KeepAliveLoop::takeLocked(Shard& shard, int descriptor)
{
    const auto found = shard.entries.find(descriptor);
    if (found == shard.entries.end())
        return nullptr;
    // Not watched any more before anyone else may use or close it.
    ::epoll_ctl(shard.epoll, EPOLL_CTL_DEL, descriptor, nullptr);
    std::shared_ptr<Connection> connection = std::move(found->second.connection);
    shard.deadlines.erase(found->second.deadline);
    const auto group = shard.groups.find(connection->group());
    if (group != shard.groups.end() && --group->second == 0)
        shard.groups.erase(group);
    shard.entries.erase(found);
    return connection;
}

void KeepAliveLoop::startWorker(std::shared_ptr<Connection> connection)
{
    // Without a thread for it the connection ends, as one the listener could not serve.
    toErrorHandler([&] { ResumeTask::start(m_workers, std::move(connection)); });
}

void KeepAliveLoop::expire(Shard& shard)
{
    std::vector<std::shared_ptr<Connection>> ending;
    {
        std::lock_guard<std::mutex> lock(shard.mutex);
        const Clock::time_point now = Clock::now();
        while (!shard.deadlines.empty() && shard.deadlines.front().at <= now)
            ending.push_back(takeLocked(shard, shard.deadlines.front().descriptor));
    }
    // The connections end here, outside the lock.
}

int KeepAliveLoop::waitMilliseconds(const Shard& shard) const
{
    std::lock_guard<std::mutex> lock(shard.mutex);
    if (shard.deadlines.empty())
        return EMPTY_WAIT_MS;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(shard.deadlines.front().at - Clock::now()).count();
    // Rounded up, so that the deadline has passed when the wait ends.
    return static_cast<int>(std::clamp<long long>(left + 1, 0, EMPTY_WAIT_MS * 60));
}
