// Role election, process-ID records, signals and the locker's exit code.
#include "update/InstanceLocker.h"

#include "app/KavroServer.h"
#include "app/KavroTools.h"
#include "app/Version.h"
#include "update/BinaryManager.h"
#include "update/BuildNumber.h"
#include "update/ErrorReport.h"
#include "update/KavroNamedMutex.h"
#include "update/LaunchArguments.h"
#include "update/PidRecord.h"
#include "update/ProcessIdentity.h"
#include "update/TestSeam.h"

#include <Poco/Bugcheck.h>
#include <Poco/DigestEngine.h>
#include <Poco/Exception.h>
#include <Poco/MD5Engine.h>
#include <Poco/Process.h>
#include <Poco/ScopedLock.h>
#include <Poco/Thread.h>

#include <csignal>

#include <unistd.h>

namespace
{
const char* const kRolesTaken = "Cannot instantiate new copy of this application";
const unsigned int kProbePauseMs = 100;
// How long a termination request waits for a ward that is being started.
const int kLaunchWaitMs = 2000;
const int kLaunchPollMs = 10;
} // namespace

InstanceLocker::InstanceLocker(BinaryManager& binaryManager, KavroServer& server)
    : m_build(Version::build()), m_binaryManager(binaryManager), m_server(server)
{
}

InstanceLocker::~InstanceLocker()
{
    stop();
    // The process threads wait for children that may outlive this process
    // (a ward that goes on under a new manager): they stop waiting now, and
    // whoever inherits those children reaps them.
    m_abandonChildren = true;
    if (m_wardProcessThread.joinable())
        m_wardProcessThread.join();
    if (m_managerProcessThread.joinable())
        m_managerProcessThread.join();
    // With neither role held, a record left by a killed process names
    // nobody any more: the installation leaves nothing behind.
    if (!m_serverMutexName.empty() && KavroNamedMutex::freeDataIf(m_serverMutexName, m_managerMutexName))
    {
        PidRecord::remove(m_managerRecordName);
        PidRecord::remove(m_serverRecordName);
    }
}

std::string InstanceLocker::getCustomHash() const
{
    // The program's directory and the configuration file in use: copies that
    // share a directory but not a configuration file are separate
    // installations, as their semaphore sets already are.
    static const std::string hash = [] {
        Poco::MD5Engine md5;
        md5.update(config().getString("application.dir", ""));
        md5.update("\n");
        md5.update(KavroNamedMutex::getFullName());
        return Poco::DigestEngine::digestToHex(md5.digest()).substr(0, 8);
    }();
    return hash;
}

bool InstanceLocker::init()
{
    const std::string h = getCustomHash();
    m_managerMutexName = "KavroManMu_" + h;
    m_serverMutexName = "KavroSerMu_" + h;
    m_managerRecordName = "KavroShMemMan_" + h;
    m_serverRecordName = "KavroShMemSer_" + h;
    m_managerRecordMutexName = "KavroShMemManMu_" + h;
    m_serverRecordMutexName = "KavroShMemSerMu_" + h;
    KavroNamedMutex::init({m_managerMutexName, m_serverMutexName, m_managerRecordMutexName, m_serverRecordMutexName});

    if (stopRequested())
        return false;
    // A set removed by an ending process while this one was electing is made
    // again; the election is then run once more.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        if (tryToBeActive(MANAGER) || tryToBeActive(SERVER))
            return true;
        if (!m_electionMutex || !m_electionMutex->setRemoved())
            break;
    }
    poco_debug(logger(), kRolesTaken);
    return false;
}

bool InstanceLocker::tryToBeActive(InstanceType type)
{
    m_role = type;
    const bool manager = type == MANAGER;
    const std::string& ownMutex = manager ? m_managerMutexName : m_serverMutexName;
    const std::string& ownRecord = manager ? m_managerRecordName : m_serverRecordName;
    const std::string& ownRecordMutex = manager ? m_managerRecordMutexName : m_serverRecordMutexName;
    const std::string& otherMutex = manager ? m_serverMutexName : m_managerMutexName;

    // Kept after a failed attempt, so that init can tell whether the set went away.
    m_electionMutex = new KavroNamedMutex(ownMutex);
    if (!m_electionMutex->tryLock())
        return false;
    m_ownRoleMutex = m_electionMutex;

    m_ownRecordMutex = new KavroNamedMutex(ownRecordMutex);
    {
        Poco::ScopedLock<KavroNamedMutex> lock(*m_ownRecordMutex);
        try
        {
            m_ownPidRecord = std::make_unique<PidRecord>(ownRecord, static_cast<int>(getpid()));
        }
        catch (const Poco::SystemException&)
        {
            poco_information(logger(), "Shared memory open failed, attempting re-open.");
            m_ownPidRecord = std::make_unique<PidRecord>(ownRecord, static_cast<int>(getpid()));
        }
    }

    m_counterpartRecordName = manager ? m_serverRecordName : m_managerRecordName;
    m_pWatchShMemMutex = new KavroNamedMutex(manager ? m_serverRecordMutexName : m_managerRecordMutexName);

    poco_debug_f1(logger(), "New watcher started for '%s'", otherMutex);
    m_counterpartRoleMutex = new KavroNamedMutex(otherMutex);

    if (manager)
        m_managerWatcher = std::thread(&InstanceLocker::threadManager, this);
    else
        m_wardWatcher = std::thread(&InstanceLocker::threadServer, this);
    return true;
}

bool InstanceLocker::isManagerActive(unsigned int ms)
{
    if (m_role != SERVER || !m_counterpartRoleMutex)
        return false;
    while (ms >= kProbePauseMs)
    {
        if (m_counterpartRoleMutex->isHeld())
            return true;
        ms -= kProbePauseMs;
        Poco::Thread::sleep(kProbePauseMs);
    }
    return false;
}

void InstanceLocker::requestUpdate(bool flag)
{
    poco_assert(!isManager());
    m_serverNeedsUpdate = flag;
}

bool InstanceLocker::needsUpdate() const
{
    const bool result = isManager() ? m_managerNeedsUpdate : m_serverNeedsUpdate;
    poco_debug_f4(logger(),
                  "InstanceLocker::needsUpdate: isManager = %b; m_managerNeedsUpdate = %b; m_serverNeedsUpdate = %b; result = %b",
                  isManager(), m_managerNeedsUpdate, m_serverNeedsUpdate, result);
    return result;
}

int InstanceLocker::getExitCode() const
{
    return (m_managerNeedsUpdate || m_serverNeedsUpdate) ? RETURN_CODE_UPDATE_REQUESTED : 0;
}

int InstanceLocker::counterpartPid()
{
    int pid = 0;
    Poco::ScopedLock<KavroNamedMutex> lock(*m_pWatchShMemMutex);
    pid = PidRecord::read(m_counterpartRecordName);
    if (pid == 0)
    {
        poco_debug(logger(), "requestCounterpartGracefulExit: shared memory not available");
    }
    return pid;
}

bool InstanceLocker::requestCounterpartGracefulExit(const std::string& reason, bool stopSelf)
{
    const std::string ownLabel = isManager() ? "Manager" : "Server";
    const std::string otherLabel = isManager() ? "server" : "manager";
    if (!hasRole())
    {
        // Development mode: one process, no counterpart.
        poco_debug_f1(logger(), "requestCounterpartGracefulExit: no %s process in this mode", otherLabel);
        return false;
    }
    poco_assert(m_pWatchShMemMutex.get());
    if (stopSelf)
    {
        m_signalled = true;
        // Stopped first, so that no watcher starts another process after the
        // one read below.
        stop();
    }
    int pid = counterpartPid();
    if (pid > 0 && !(m_counterpartRoleMutex->isHeld() && processRunsOneOf(pid, {m_binaryManager.getBinaryPath().toString(),
                                                                                 m_binaryManager.getPreviousBinaryPath().toString()})))
    {
        poco_debug_f2(logger(), "requestCounterpartGracefulExit: PID %?d is not the %s of this installation; not signalled",
                      pid, otherLabel);
        pid = 0;
    }
    if (pid < 1)
    {
        // A ward this manager started that has not taken its role yet is
        // still this manager's own child; one that is being started right
        // now gets its process ID in a moment.
        for (int waited = 0; isManager() && m_wardProcessRunning.load() && m_wardProcess.pid() == 0 &&
                             waited < kLaunchWaitMs;
             waited += kLaunchPollMs)
            Poco::Thread::sleep(kLaunchPollMs);
        const int child = isManager() ? m_wardProcess.pid() : 0;
        if (child > 0)
        {
            poco_debug_f3(logger(), "%s: %s. Will try to gracefully kill process with PID = %?d", ownLabel, reason, child);
            return m_wardProcess.signal(SIGTERM);
        }
        poco_debug_f1(logger(), "requestCounterpartGracefulExit: couldn't get %s PID", otherLabel);
        return false;
    }
    poco_debug_f3(logger(), "%s: %s. Will try to gracefully kill process with PID = %?d", ownLabel, reason, pid);
    return ::kill(pid, SIGTERM) == 0;
}

void InstanceLocker::handleSignal(int signal)
{
    m_signalled = true;
    if (!hasRole())
        return;
    if (signal == SIGUSR1 || (signal == SIGTERM && m_role != SERVER))
        requestCounterpartGracefulExit("Terminated by signal", true);
}

void InstanceLocker::stop()
{
    if (m_role == SERVER && !stopRequested())
        TestSeam::pause("ward-stop");
    ++m_stopCounter;
    m_stopEvent.set();
    if (m_managerWatcher.joinable())
        m_managerWatcher.join();
    if (m_wardWatcher.joinable())
        m_wardWatcher.join();
    if (m_ownRecordMutex)
    {
        {
            Poco::ScopedLock<KavroNamedMutex> lock(*m_ownRecordMutex);
            m_ownPidRecord.reset();
        }
        m_ownRecordMutex = nullptr;
    }
    if (m_ownRoleMutex)
    {
        m_ownRoleMutex->unlock();
        m_ownRoleMutex = nullptr;
    }
}

bool InstanceLocker::pauseUnlessStopped(long ms)
{
    if (stopRequested())
        return false;
    return !m_stopEvent.tryWait(ms);
}

bool InstanceLocker::endingProcess() const
{
    if (stopRequested() || m_signalled.load() || KavroTools::areThreadsExit())
        return true;
    // A termination signal that the main thread has not taken yet.
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) != 0)
        return false;
    for (int signal : {SIGINT, SIGQUIT, SIGTERM, SIGUSR1})
    {
        if (sigismember(&pending, signal) == 1)
            return true;
    }
    return false;
}

void InstanceLocker::requestOwnTermination()
{
    Poco::Util::ServerApplication::terminate();
}

std::vector<std::string> InstanceLocker::getNewArgs(bool forManager) const
{
    LaunchSettings settings;
    settings.runAsDaemon = config().getBool("application.runAsDaemon", false);
    settings.configuredPidFile = config().getString("application.pidFile", "");
    settings.givenPidFile = m_server.getPidFilePath();
    settings.build = BuildNumber::fromVersionOutput(m_build);
    try
    {
        settings.serverId = m_server.getServerInstanceId().toString();
    }
    catch (const Poco::Exception&)
    {
        // No instance ID fixed yet: the new process makes its own.
    }
    return launchArguments(forManager, settings);
}

void InstanceLocker::sendErrorNotification(ErrorNotification kind, int)
{
    if (kind != CLOSED_TOO_QUICKLY)
        return;
    ErrorReport::send(g_kavroApiUrl, ErrorReport::CLOSED_TOO_QUICKLY);
}
