/*
 * Starts child processes and reaps every one of them. ChildProcess keeps a launched child's ID
 * under a mutex until wait has seen the child end. It polls without reaping, clears the ID and
 * only then reaps, so signal cannot hit a reused ID. runForOutput reads a child's standard output
 * against one deadline, then waits for the child's end, kills it when time runs out, and reaps it
 * in every case.
 */
#include "update/ChildProcess.h"

#include <Poco/Exception.h>
#include <Poco/Pipe.h>
#include <Poco/Process.h>

#include <cerrno>
#include <chrono>
#include <csignal>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
const int kWaitPollMs = 100;

int exitCodeOf(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 256 + WTERMSIG(status);
    return status;
}

// True once the child has ended; it stays unreaped, so its ID cannot be reused yet.
bool hasEnded(int pid)
{
    siginfo_t info = {};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno != EINTR;
    return info.si_pid != 0;
}

int reap(int pid)
{
    int status = 0;
    int rc;
    do
    {
        rc = waitpid(pid, &status, 0);
    } while (rc < 0 && errno == EINTR);
    return rc < 0 ? -1 : exitCodeOf(status);
}
} // namespace

void ChildProcess::launch(const std::string& path, const std::vector<std::string>& args, const std::string& cwd)
{
    Poco::ProcessHandle handle = Poco::Process::launch(path, args, cwd);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pid = handle.id();
}

int ChildProcess::pid() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pid;
}

bool ChildProcess::signal(int signum)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Checking and signalling under one lock means wait cannot clear the ID and reap the child
    // between the two steps.
    return m_pid > 0 && ::kill(m_pid, signum) == 0;
}

bool ChildProcess::wait(int& exitCode, const std::atomic<bool>& abandon)
{
    const int pid = this->pid();
    if (pid <= 0)
        return false;
    while (!hasEnded(pid))
    {
        if (abandon.load())
            return false;
        poll(nullptr, 0, kWaitPollMs);
    }
    {
        // Forget the ID before it is released for reuse.
        std::lock_guard<std::mutex> lock(m_mutex);
        // Clearing the ID before reaping matters because the ID can be reused only once the zombie
        // is reaped, and by then signal no longer sees it.
        m_pid = 0;
    }
    exitCode = reap(pid);
    return true;
}

bool runForOutput(const std::string& path, const std::vector<std::string>& args, long timeoutMs, std::string& output)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const auto remainingMs = [&deadline]() {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return left > 0 ? static_cast<int>(left) : 0;
    };

    Poco::Pipe outPipe;
    Poco::ProcessHandle handle = Poco::Process::launch(path, args, nullptr, &outPipe, nullptr);
    const int pid = handle.id();
    // Only the child may keep the write end open; otherwise read would never see end of output.
    outPipe.close(Poco::Pipe::CLOSE_WRITE);

    bool finished = false;
    char buffer[4096];
    for (;;)
    {
        struct pollfd fd = {outPipe.readHandle(), POLLIN, 0};
        const int ready = poll(&fd, 1, remainingMs());
        if (ready < 0 && errno == EINTR)
            continue;
        // A timeout (0) or a failed poll leaves finished false, and the child is killed below.
        if (ready <= 0)
            break; // time is up
        const ssize_t n = read(outPipe.readHandle(), buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            finished = true; // end of output
            break;
        }
        output.append(buffer, static_cast<std::size_t>(n));
    }
    // The output has closed, but the child may still be running; it gets what is left of the same
    // deadline, checked every 10 ms.
    while (finished && !hasEnded(pid))
    {
        if (remainingMs() == 0)
        {
            finished = false;
            break;
        }
        poll(nullptr, 0, 10);
    }
    if (!finished)
        ::kill(pid, SIGKILL);
    reap(pid);
    return finished;
}
