#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

// One child process started by this process and waited for by it, so that no
// child is ever left a zombie. Its process ID is kept only until the child
// has been reaped: a signal never reaches a process that merely reuses the ID.
class ChildProcess
{
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts path with args in directory cwd, with this process's standard
    // streams. Throws Poco::SystemException when it cannot be started.
    void launch(const std::string& path, const std::vector<std::string>& args, const std::string& cwd);

    // The running child's process ID, 0 when none runs.
    int pid() const;

    // Sends signum to the running child; false when none runs or the signal
    // was not delivered.
    bool signal(int signum);

    // Waits until the child ends and reaps it. Returns true with its exit code
    // (256 + the signal number when a signal ended it); false at once when no
    // child runs, or when abandon became true before the child ended (it is
    // then left to the process that inherits it).
    bool wait(int& exitCode, const std::atomic<bool>& abandon);

private:
    mutable std::mutex m_mutex;
    int m_pid = 0;
};

// Runs path with args, collects its standard output and waits for its end,
// for at most timeoutMs; a child that takes longer is killed. Returns false
// when the program could not be run or did not finish in time.
bool runForOutput(const std::string& path, const std::vector<std::string>& args, long timeoutMs, std::string& output);
