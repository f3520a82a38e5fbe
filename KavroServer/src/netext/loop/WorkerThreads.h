#pragma once

#include "netext/loop/WaitingTasks.h"

#include <Poco/Thread.h>

#include <boost/intrusive/list.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// The threads that serve connections handed over by the event loops.
//
// Starting a task never waits for a thread to be made: an idle thread is
// handed the task, or the task waits for a thread that the pool's own maker
// thread starts for it, and the caller (an event loop) goes on at once. A
// burst of thousands of new connections thus costs the loop only a queued
// task each; the loop goes on answering the connections that need no thread.
// A task whose thread can act at once is started ahead (startAhead()) of
// those still waiting (see WaitingTasks).
// A new thread runs its first task without taking the pool's lock: with
// thousands of threads on a few loaded CPUs, a thread holding a lock that all
// the new ones need is preempted in the middle of it and the whole burst
// waits for its next turn (measured: first bytes of a cold burst seconds
// late).
//
// Idle threads wait each on its own wake-up, stacked: a task goes to the
// thread that became idle last. Under a light load the same few threads
// serve it while those at the bottom of the stack wait out the idle time and
// end, down to the spare ones.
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
    // framework's error handler; a task whose thread the system refuses is
    // dropped (the refusal goes there too).
    void start(std::function<void()> task);
    // start(), but when the task must wait for a thread to be made, it gets
    // one before the tasks start() queued (after those queued ahead before it).
    void startAhead(std::function<void()> task);

    // Lets every started task finish, then ends every thread; later start()
    // calls are refused. Also done by the destructor.
    void stop();

    // Threads running or being made.
    std::size_t threads() const;
    std::size_t idle() const;
    // Tasks waiting for a thread to be made for them.
    std::size_t waiting() const;

private:
    struct Worker
    {
        std::unique_ptr<Poco::Thread> thread;
        std::atomic<bool> launched{false}; // its start has returned: it may end
        // While idle: its place in the stack of idle threads, its own wake-up
        // and the task start() hands it.
        boost::intrusive::list_member_hook<> idlePlace;
        std::condition_variable wake;
        std::function<void()> task;
    };
    using Workers = std::list<Worker>;
    using IdleStack =
        boost::intrusive::list<Worker, boost::intrusive::member_hook<Worker, boost::intrusive::list_member_hook<>,
                                                                     &Worker::idlePlace>>;

    // Under the lock: counts a thread to be made and gives it its place.
    Workers::iterator reserveLocked();
    // Outside the lock: starts the reserved thread with its first task (none
    // for a spare thread). When the system refuses the thread it is
    // uncounted and the exception is passed on (the task is dropped).
    void launch(Workers::iterator place, std::function<void()> first);
    // start() and startAhead().
    void start(std::function<void()> task, bool ahead);
    // Starts a thread for the next waiting task, if any; false when none
    // waits.
    bool launchNext();
    void work(Workers::iterator self, std::function<void()> first);
    // Under the lock: waits idle on top of the stack for a task (returned),
    // for stop() or until the idle time has passed with more threads than
    // the spare ones (both: none returned; the thread then ends).
    std::function<void()> waitIdleLocked(Worker& self, std::unique_lock<std::mutex>& lock);
    // The maker thread: starts a thread for each task that waits for one.
    void make();

    const std::string m_name;
    const Settings m_settings;

    mutable std::mutex m_mutex;
    std::condition_variable m_waiting; // a task waits for a thread, or stop, for the maker
    std::condition_variable m_ended;   // a thread has ended, for stop()
    WaitingTasks m_tasks; // waiting for a thread
    std::size_t m_threads = 0;  // running threads and threads being made
    std::size_t m_ending = 0;   // threads on their way out
    IdleStack m_idle;           // the last to become idle on top (back)
    bool m_stopping = false;
    Workers m_running;
    std::unique_ptr<Poco::Thread> m_lastEnded; // not joined yet
    std::thread m_maker;
};
