#pragma once

#include "update/ChildProcess.h"

#include <Poco/Event.h>
#include <Poco/SharedPtr.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class BinaryManager;
class KavroNamedMutex;
class KavroServer;
class PidRecord;

// Elects the process's role in the manager and ward pair, publishes its
// process ID for the other process, watches the other process and restarts
// it, and turns termination signals into a request to the other process.
//
// Roles are held through named mutexes for the life of the process: the
// kernel releases a dead holder's mutex, so each process learns that the
// other is gone by finding its role mutex free.
class InstanceLocker
{
public:
    enum InstanceType
    {
        MANAGER = 0,
        SERVER = 1
    };
    enum ErrorNotification
    {
        CLOSED_TOO_QUICKLY = 0
    };

    static constexpr int RETURN_CODE_UPDATE_REQUESTED = 18;

    InstanceLocker(BinaryManager& binaryManager, KavroServer& server);
    ~InstanceLocker();

    InstanceLocker(const InstanceLocker&) = delete;
    InstanceLocker& operator=(const InstanceLocker&) = delete;

    // Takes the manager role, or the ward role when a manager runs; false
    // when both are taken.
    bool init();
    bool tryToBeActive(InstanceType type);

    // Whether init has elected a role (development mode elects none).
    bool hasRole() const { return m_pWatchShMemMutex.get() != nullptr; }
    bool isManager() const { return m_role != SERVER; }
    // In the ward: whether a manager holds its role, probed for about ms milliseconds.
    bool isManagerActive(unsigned int ms);

    void requestUpdate(bool flag);
    bool needsUpdate() const;
    int getExitCode() const;

    // Sends SIGTERM to the other process of the pair (stopping this locker
    // first when stopSelf); true when the signal was delivered.
    bool requestCounterpartGracefulExit(const std::string& reason, bool stopSelf);
    // What a received termination signal means for the pair.
    void handleSignal(int signal);
    // Ends the watchers and releases this process's role and record.
    void stop();

    std::string getCustomHash() const;
    std::vector<std::string> getNewArgs(bool forManager) const;
    void sendErrorNotification(ErrorNotification kind, int exitCode);

    // Wait after starting a ward before it counts as started.
    void setStartupWait(long milliseconds) { m_startupWaitMs = milliseconds; }

private:
    // Manager side.
    void threadManager();
    bool handleAbsentWard();
    void threadProcessServer(std::string path);
    bool wardProcessRunning();
    void checkExitValue();
    void checkPrevWatchApp();
    // Ward side.
    void threadServer();
    bool managerDown();
    void restartManager();
    void threadProcessManager();
    void terminateProcessManager();

    // Sleeps up to ms; false when the locker was stopped meanwhile.
    bool pauseUnlessStopped(long ms);
    bool stopRequested() const { return m_stopCounter.load() != 0; }
    // Whether this process has begun to end: a stopped locker, a received or
    // pending termination signal, the shutdown flag. A process that is ending
    // never restarts the other one.
    bool endingProcess() const;
    void requestOwnTermination();
    int counterpartPid();

    long m_startupWaitMs = 10000;
    int m_role = -1;
    std::string m_launchPath;
    Poco::SharedPtr<KavroNamedMutex> m_electionMutex;
    Poco::SharedPtr<KavroNamedMutex> m_ownRoleMutex;
    Poco::SharedPtr<KavroNamedMutex> m_counterpartRoleMutex;
    std::unique_ptr<PidRecord> m_ownPidRecord;
    Poco::SharedPtr<KavroNamedMutex> m_ownRecordMutex;
    std::string m_counterpartRecordName;
    Poco::SharedPtr<KavroNamedMutex> m_pWatchShMemMutex;
    std::atomic<int> m_stopCounter{0};
    std::atomic<bool> m_signalled{false};
    Poco::Event m_stopEvent{false};
    std::string m_build;
    bool m_managerNeedsUpdate = false;

    // The manager watcher and, in the ward, the thread that starts and waits
    // for a new manager.
    std::thread m_managerWatcher;
    std::thread m_managerProcessThread;
    std::atomic<bool> m_managerProcessRunning{false};
    ChildProcess m_managerProcess;

    bool m_serverNeedsUpdate = false;
    // The ward watcher and, in the manager, the thread that starts and waits
    // for the ward.
    std::thread m_wardWatcher;
    std::thread m_wardProcessThread;
    // Set when the ward process thread starts, cleared when its ward has ended.
    std::atomic<bool> m_wardProcessRunning{false};
    ChildProcess m_wardProcess;
    std::atomic<int> m_wardExitCode{0};
    // Raised at destruction: process threads stop waiting for their children.
    std::atomic<bool> m_abandonChildren{false};

    BinaryManager& m_binaryManager;
    KavroServer& m_server;

    std::string m_managerMutexName;
    std::string m_serverMutexName;
    std::string m_managerRecordName;
    std::string m_serverRecordName;
    std::string m_managerRecordMutexName;
    std::string m_serverRecordMutexName;
};
