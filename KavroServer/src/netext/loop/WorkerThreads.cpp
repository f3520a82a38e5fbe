#include "netext/loop/WorkerThreads.h"

#include "netext/shared/ToErrorHandler.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <utility>

WorkerThreads::WorkerThreads(std::string name, const Settings& settings)
    : m_name(std::move(name)), m_settings(settings)
{
    m_maker = std::thread([this] { make(); });
    const std::size_t spare = std::min(m_settings.spare, m_settings.capacity);
    for (std::size_t i = 0; i < spare; ++i)
    {
        Workers::iterator place;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            place = reserveLocked();
            // Idle from here: start() may hand it a task before it first runs.
            m_idle.push_back(*place);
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
    start(std::move(task), false);
}

void WorkerThreads::startAhead(std::function<void()> task)
{
    start(std::move(task), true);
}

void WorkerThreads::start(std::function<void()> task, bool ahead)
{
    if (!task)
        throw Poco::InvalidArgumentException("no task to start");
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping)
        throw Poco::NoThreadAvailableException("the worker threads have stopped");
    if (!m_idle.empty())
    {
        // The thread that became idle last: the ones below it stay unused
        // and end after the idle time when the load does not need them.
        Worker& worker = m_idle.back();
        m_idle.pop_back();
        worker.task = std::move(task);
        // Under the lock: the thread cannot end before it is woken.
        worker.wake.notify_one();
        return;
    }
    if (m_threads + m_tasks.size() >= m_settings.capacity)
        throw Poco::NoThreadAvailableException();
    m_tasks.push(std::move(task), ahead);
    m_waiting.notify_one();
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
        if (place->idlePlace.is_linked())
            m_idle.erase(m_idle.iterator_to(*place));
        m_running.erase(place);
        --m_threads;
        m_ended.notify_all();
        throw;
    }
    place->launched.store(true, std::memory_order_release);
}

bool WorkerThreads::launchNext()
{
    Workers::iterator place;
    std::function<void()> first;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        first = m_tasks.take();
        if (!first)
            return false;
        place = reserveLocked();
    }
    // A task whose thread is refused ends here, outside the lock.
    toErrorHandler([&] { launch(place, std::move(first)); });
    return true;
}

void WorkerThreads::make()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;)
    {
        m_waiting.wait(lock, [this] { return !m_tasks.empty() || m_stopping; });
        // Tasks started before stop() still get their threads.
        if (m_tasks.empty())
            return;
        lock.unlock();
        while (launchNext())
        {
        }
        lock.lock();
    }
}

void WorkerThreads::work(Workers::iterator self, std::function<void()> first)
{
    // A thread made for a task runs it first; a spare thread starts idle.
    std::function<void()> task = std::move(first);
    std::unique_lock<std::mutex> lock(m_mutex, std::defer_lock);
    for (;;)
    {
        if (task)
        {
            toErrorHandler([&] { task(); });
            task = nullptr; // what the task holds ends here, outside the lock
        }
        lock.lock();
        if (self->task)
        {
            // Handed to a spare thread before it first waited.
            task = std::move(self->task);
        }
        else if (!m_tasks.empty())
        {
            // Taken before the maker makes a thread for it.
            task = m_tasks.take();
        }
        else if (!m_stopping)
        {
            task = waitIdleLocked(*self, lock);
        }
        if (!task)
            break;
        lock.unlock();
    }
    // A spare thread stopped before it first waited is still on the stack
    // where its maker put it.
    if (self->idlePlace.is_linked())
        m_idle.erase(m_idle.iterator_to(*self));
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

std::function<void()> WorkerThreads::waitIdleLocked(Worker& self, std::unique_lock<std::mutex>& lock)
{
    // A spare thread starts on the stack (or with the task it was handed there).
    if (!self.idlePlace.is_linked() && !self.task)
        m_idle.push_back(self);
    auto until = std::chrono::steady_clock::now() + m_settings.idleTime;
    for (;;)
    {
        // start() takes the thread off the stack when it hands it a task.
        if (self.task)
            return std::move(self.task);
        if (m_stopping)
            break;
        if (self.wake.wait_until(lock, until) == std::cv_status::timeout && !self.task)
        {
            if (m_threads > m_settings.spare)
                break;
            until = std::chrono::steady_clock::now() + m_settings.idleTime;
        }
    }
    m_idle.erase(m_idle.iterator_to(self));
    return nullptr;
}

void WorkerThreads::stop()
{
    std::unique_ptr<Poco::Thread> last;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        for (Worker& worker : m_idle)
            worker.wake.notify_one();
        m_waiting.notify_one();
    }
    // The maker first: it ends once every waiting task has a thread.
    if (m_maker.joinable())
        m_maker.join();
    {
        std::unique_lock<std::mutex> lock(m_mutex);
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
    return m_idle.size();
}

std::size_t WorkerThreads::waiting() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_tasks.size();
}
