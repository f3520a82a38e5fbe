#pragma once

#include <Poco/Thread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

// The threads that serve connections handed over by the event loops.
//
// A burst of new connections needs many threads at once. Starting a task
// never waits for a thread to be scheduled: an idle thread is woken for it,
// or a thread is made with the task as its first, and the caller goes on as
// soon as the thread exists. A new thread runs its first task without taking
// the pool's lock: with thousands of threads on a few loaded CPUs, a thread
// holding a lock that all the new ones need is preempted in the middle of it
// and the whole burst waits for its next turn (measured: first bytes of a
// cold burst seconds late).
//
// A few threads are kept started while idle; the others end after waiting
// idle for the idle time.
class WorkerThreads
{
public:
    struct Settings
    {
        std::size_t capacity = 1;  // threads at most
        std::size_t spare = 0;     // idle threads kept (and started up front)
        int stackBytes = 0;        // 0: the system's default
        std::chrono::milliseconds idleTime{10000};
    };

    WorkerThreads(std::string name, const Settings& settings);
    ~WorkerThreads();

    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    // Runs task on a worker thread. Throws Poco::NoThreadAvailableException
    // (the task is not run) when every thread is busy and no other may be
    // made, or after stop(). Whatever the task throws goes to the
    // framework's error handler.
    void start(std::function<void()> task);

    // Lets every started task finish, then ends every thread; later start()
    // calls are refused. Also done by the destructor.
    void stop();

    std::size_t threads() const;
    std::size_t idle() const;

private:
    struct Worker
    {
        std::unique_ptr<Poco::Thread> thread;
        std::atomic<bool> launched{false}; // its start has returned: it may end
    };
    using Workers = std::list<Worker>;

    // Under the lock: counts a thread to be made and gives it its place.
    Workers::iterator reserveLocked();
    // Outside the lock: starts the reserved thread with its first task (none
    // for a spare thread). When the system refuses the thread it is
    // uncounted and the exception is passed on.
    void launch(Workers::iterator place, std::function<void()> first);
    void work(Workers::iterator self, std::function<void()> first);

    const std::string m_name;
    const Settings m_settings;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;   // tasks or stop, for idle threads
    std::condition_variable m_ended;  // a thread has ended, for stop()
    std::deque<std::function<void()>> m_tasks;
    std::size_t m_threads = 0;  // running threads
    std::size_t m_ending = 0;   // threads on their way out
    std::size_t m_idle = 0;     // waiting for a task and not yet woken for one
    std::size_t m_wakeups = 0;  // woken for a task and not yet awake
    bool m_stopping = false;
    Workers m_running;
    std::unique_ptr<Poco::Thread> m_lastEnded; // not joined yet
};
