#include "netext/WorkerThreads.h"

#include "netext/ToErrorHandler.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <thread>
#include <utility>

WorkerThreads::WorkerThreads(std::string name, const Settings& settings)
    : m_name(std::move(name)), m_settings(settings)
{
    const std::size_t spare = std::min(m_settings.spare, m_settings.capacity);
    for (std::size_t i = 0; i < spare; ++i)
    {
        Workers::iterator place;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            place = reserveLocked();
            // Counted idle from here: a task may be queued for it before it
            // first runs.
            ++m_idle;
        }
        toErrorHandler([&] { launch(place, nullptr); });
    }
}

WorkerThreads::~WorkerThreads()
{
    stop();
}

void WorkerThreads::start(std::function<void()> task)
{
    if (!task)
        throw Poco::InvalidArgumentException("no task to start");
    Workers::iterator place;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping)
            throw Poco::NoThreadAvailableException("the worker threads have stopped");
        if (m_idle > 0)
        {
            --m_idle;
            ++m_wakeups;
            m_tasks.push_back(std::move(task));
            m_wake.notify_one();
            return;
        }
        if (m_threads >= m_settings.capacity)
            throw Poco::NoThreadAvailableException();
        place = reserveLocked();
    }
    launch(place, std::move(task));
}

WorkerThreads::Workers::iterator WorkerThreads::reserveLocked()
{
    m_running.emplace_front();
    Worker& worker = m_running.front();
    worker.thread = std::make_unique<Poco::Thread>(m_name);
    if (m_settings.stackBytes > 0)
        worker.thread->setStackSize(m_settings.stackBytes);
    ++m_threads;
    return m_running.begin();
}

void WorkerThreads::launch(Workers::iterator place, std::function<void()> first)
{
    try
    {
        // Returns once the thread exists, not when it first runs. The place
        // is the thread's own until it ends, which it does only once marked
        // launched below.
        place->thread->startFunc([this, place, first = std::move(first)]() mutable { work(place, std::move(first)); });
    }
    catch (...)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running.erase(place);
        --m_threads;
        if (!first)
            --m_idle; // a spare one (none can have been woken yet)
        m_ended.notify_all();
        throw;
    }
    place->launched.store(true, std::memory_order_release);
}

void WorkerThreads::work(Workers::iterator self, std::function<void()> first)
{
    // A spare thread is counted idle from its start; a thread made for a
    // task runs it first.
    bool countedIdle = !first;
    if (first)
    {
        toErrorHandler([&] { first(); });
        first = nullptr; // what the task holds ends here
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;)
    {
        if (countedIdle)
        {
            countedIdle = false;
        }
        else if (!m_tasks.empty())
        {
            std::function<void()> task = std::move(m_tasks.front());
            m_tasks.pop_front();
            lock.unlock();
            toErrorHandler([&] { task(); });
            task = nullptr; // what the task holds ends here, outside the lock
            lock.lock();
            continue;
        }
        else if (m_stopping)
        {
            break;
        }
        else
        {
            ++m_idle;
        }
        const bool woken = m_wake.wait_for(lock, m_settings.idleTime, [this] { return m_wakeups > 0 || m_stopping; });
        if (m_wakeups > 0)
        {
            // Woken for a task (start() has taken this thread off the idle
            // count); another thread may have taken the task first.
            --m_wakeups;
            continue;
        }
        --m_idle;
        if (!woken && m_threads > m_settings.spare)
            break;
    }
    // Uncounted at once, so that no more threads end than are beyond the spare.
    --m_threads;
    ++m_ending;

    // Not before the thread that made this one is done with its start
    // (a matter of microseconds, if at all).
    lock.unlock();
    while (!self->launched.load(std::memory_order_acquire))
        std::this_thread::yield();
    lock.lock();
    // Each thread that ends joins the one that ended before it; stop() joins
    // the last one. A thread is thus never left unjoined for long, and no
    // thread waits for itself.
    std::unique_ptr<Poco::Thread> previous = std::move(m_lastEnded);
    m_lastEnded = std::move(self->thread);
    m_running.erase(self);
    --m_ending;
    m_ended.notify_all();
    lock.unlock();
    if (previous)
        previous->join();
}

void WorkerThreads::stop()
{
    std::unique_ptr<Poco::Thread> last;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_wake.notify_all();
        m_ended.wait(lock, [this] { return m_threads == 0 && m_ending == 0; });
        last = std::move(m_lastEnded);
    }
    if (last)
        last->join();
}

std::size_t WorkerThreads::threads() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_threads;
}

std::size_t WorkerThreads::idle() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_idle;
}
