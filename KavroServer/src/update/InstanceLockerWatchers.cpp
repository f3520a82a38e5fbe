// The watcher threads of the manager and the ward, and the process threads
// that start the other process and wait for its end.
#include "update/InstanceLocker.h"

#include "app/KavroServer.h"
#include "update/BinaryManager.h"
#include "update/KavroNamedMutex.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/Thread.h>

#include <chrono>
#include <csignal>

namespace
{
// All pauses are in milliseconds: the manager checks every second, the ward every two seconds, and
// the ward counts the manager as down only after 50 probes with 49 pauses of 100 ms between them,
// about 4.9 s.
const long kManagerCycleMs = 1000;
const long kAbsentWardPauseMs = 500;
const long kWardCycleMs = 2000;
const int kManagerProbes = 50;
const long kManagerProbePauseMs = 100;
const long kOldManagerThreadWaitMs = 3000;

std::string fileName(const std::string& path)
{
    return Poco::Path(path).getFileName();
}

// A path that Poco cannot inspect counts as absent, so the fallback launch path is cleared and
// checkPrevWatchApp picks the configured path again.
bool fileExists(const std::string& path)
{
    try
    {
        return Poco::File(path).exists();
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}
} // namespace

// --- manager side ----------------------------------------------------------

void InstanceLocker::threadManager()
{
    while (!stopRequested())
    {
        // Work happens only while no ward holds its role mutex; a false result ends the watcher,
        // either when the manager gives up or when it ends itself to restart.
        if (!m_counterpartRoleMutex->isHeld() && !handleAbsentWard())
            return;
        if (!pauseUnlessStopped(kManagerCycleMs))
            return;
    }
}

// One cycle of the manager without a ward holding its role; false ends the watcher.
bool InstanceLocker::handleAbsentWard()
{
    if (!m_launchPath.empty())
    {
        // The last start was not confirmed: fall back to the previous program
        // file, or give up when that was the previous file already.
        if (fileName(m_launchPath) == m_binaryManager.getPreviousBinaryPath().getFileName())
        {
            sendErrorNotification(CLOSED_TOO_QUICKLY, m_wardExitCode.load());
            poco_debug(logger(), "Manager: wards are dying too quickly, so I give up.");
            requestOwnTermination();
            return false;
        }
        // The previous-binary postfix added to the unconfirmed launch path names the fallback file
        // for the next start attempt.
        m_launchPath += BinaryManager::getPreviousBinaryPostfix();
        if (!fileExists(m_launchPath))
            m_launchPath.clear();
    }
    checkPrevWatchApp();
    if (!pauseUnlessStopped(kAbsentWardPauseMs))
        return false;

    // The role is free but the thread launched earlier has not seen its process end, so that
    // process is killed and any applied update is reverted.
    if (wardProcessRunning())
    {
        poco_debug(logger(), "Manager: the ward process is running but it is not recognized -> shut it down");
        if (m_wardProcess.pid() > 0)
        {
            m_wardProcess.signal(SIGKILL);
            if (m_wardProcessThread.joinable())
                m_wardProcessThread.join();
            // Set after the join, so the exit code the killed thread stored is discarded before
            // checkExitValue logs it.
            m_wardExitCode = 0;
            if (m_binaryManager.isUpdateApplied())
                m_binaryManager.revertPrevious();
        }
        return true;
    }

    checkExitValue();
    checkPrevWatchApp();
    if (endingProcess())
        return false;
    poco_debug_f1(logger(), "Manager: starting '%s'", m_launchPath);
    // Assigning to a thread that is still joinable would call std::terminate, so the previous
    // launch thread is joined first.
    if (m_wardProcessThread.joinable())
        m_wardProcessThread.join();
    // Set before the thread starts, so the check after the startup wait reads false only once the
    // launched process has ended or failed to launch.
    m_wardProcessRunning = true;
    m_wardProcessThread = std::thread(&InstanceLocker::threadProcessServer, this, m_launchPath);
    if (!pauseUnlessStopped(m_startupWaitMs))
        return false;

    if (wardProcessRunning())
    {
        const std::string started = m_launchPath;
        m_launchPath.clear();
        poco_debug_f1(logger(), "Manager: '%s' started and running", started);
        // After an applied update the manager ends itself once the new binary's ward is running;
        // that ward then finds the manager down and restartManager launches the binary again.
        if (m_managerNeedsUpdate && fileName(started) == m_binaryManager.getBinaryFileName())
        {
            poco_information(logger(), "Manager: restarting itself.");
            requestOwnTermination();
            return false;
        }
    }
    else
    {
        // m_launchPath is kept, so the next cycle treats this start as unconfirmed and falls back
        // to the previous file.
        poco_debug_f1(logger(), "Manager: checking... -> The app '%s' is not running", m_launchPath);
        if (m_binaryManager.isUpdateApplied())
            m_binaryManager.revertPrevious();
        checkExitValue();
    }
    return true;
}

bool InstanceLocker::wardProcessRunning()
{
    return m_wardProcessRunning.load();
}

void InstanceLocker::threadProcessServer(std::string path)
{
    // m_wardExitCode changes only when wait reports an exit; a failed launch leaves the earlier
    // value in place.
    int exitCode = -1;
    try
    {
        m_wardProcess.launch(path, getNewArgs(false), Poco::Path::current());
        if (m_wardProcess.wait(exitCode, m_abandonChildren))
        {
            m_wardExitCode = exitCode;
            poco_debug_f1(logger(), "The ward app was closed with exit code '%?d'", exitCode);
        }
    }
    catch (const Poco::Exception& exc)
    {
        poco_error_f2(logger(), "Cannot start the ward '%s': %s", path, exc.displayText());
    }
    // Cleared on every path, including a failed launch, because the manager's wait for this thread
    // depends on it.
    m_wardProcessRunning = false;
}

void InstanceLocker::checkExitValue()
{
    if (wardProcessRunning())
        return;
    // The manager runs an outdated file for as long as an applied update
    // stands, also when the ward that brought it ended before its start was
    // confirmed and this check runs again for its successor.
    m_managerNeedsUpdate = m_binaryManager.isUpdateApplied();
    poco_debug_f1(logger(), "Exit value from server: %?d", m_wardExitCode.load());
    if (m_binaryManager.isNewAvailable())
    {
        poco_debug_f1(logger(), "Applying new available update: %s", m_binaryManager.getNewBinaryPath().toString());
        if (m_binaryManager.applyNew())
        {
            m_managerNeedsUpdate = true;
            m_build = m_binaryManager.getBuildNumber();
        }
        else
        {
            poco_error(logger(), "Cannot apply update.");
        }
        // Cleared so that checkPrevWatchApp launches the configured or newly applied binary
        // instead of a fallback file.
        m_launchPath.clear();
    }
    else
    {
        poco_debug(logger(), "No updates available");
    }
    // Reset so that each exit code is logged only once.
    m_wardExitCode = 0;
}

void InstanceLocker::checkPrevWatchApp()
{
    if (m_launchPath.empty())
        m_launchPath = config().getString("application.path", m_binaryManager.getBinaryPath().toString());
}

// --- ward side ---------------------------------------------------------------

void InstanceLocker::threadServer()
{
    // Allows one restart for each outage: if the manager is still down on the next cycle, the ward
    // ends itself. It is reset as soon as the manager is seen up.
    bool restarted = false;
    while (!stopRequested())
    {
        if (!managerDown())
        {
            restarted = false;
        }
        else
        {
            // managerDown also returns true when a stop cut its pause short, so a stop is ruled
            // out here before the result is acted on.
            if (stopRequested())
                return;
            if (endingProcess())
            {
                // This ward is ending: a new manager would only start another.
                poco_debug(logger(), "The manager is down; this process is ending, so it is not restarted.");
            }
            else if (restarted)
            {
                poco_debug(logger(), "The manager is down. Ward will terminate.");
                requestOwnTermination();
                return;
            }
            else
            {
                poco_information(logger(), "The manager is down. Will attempt to restart.");
                restartManager();
                restarted = true;
            }
        }
        if (!pauseUnlessStopped(kWardCycleMs))
            return;
    }
}

// True when the manager's role mutex stayed free at every probe.
bool InstanceLocker::managerDown()
{
    for (int probe = 0; probe < kManagerProbes; ++probe)
    {
        if (m_counterpartRoleMutex->isHeld())
            return false;
        // No pause follows the last probe.
        if (probe + 1 < kManagerProbes && !pauseUnlessStopped(kManagerProbePauseMs))
            return true;
    }
    return true;
}

void InstanceLocker::restartManager()
{
    // An earlier manager thread is asked to stop with SIGINT and then waited on for up to 3 s in
    // 50 ms steps before a new launch.
    if (m_managerProcessRunning.load())
    {
        terminateProcessManager();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kOldManagerThreadWaitMs);
        while (m_managerProcessRunning.load() && std::chrono::steady_clock::now() < deadline)
            Poco::Thread::sleep(50);
        if (m_managerProcessRunning.load())
        {
            poco_warning(logger(), "Previous manager thread did not stop cleanly; spawning a new one");
            // Killed, so that its thread reaps it and ends.
            m_managerProcess.signal(SIGKILL);
        }
    }
    // Joined before the assignment below, because assigning to a joinable std::thread calls
    // std::terminate.
    if (m_managerProcessThread.joinable())
        m_managerProcessThread.join();
    m_managerProcessRunning = true;
    m_managerProcessThread = std::thread(&InstanceLocker::threadProcessManager, this);
}

void InstanceLocker::threadProcessManager()
{
    try
    {
        m_managerProcess.launch(m_binaryManager.getBinaryPath().toString(), getNewArgs(true), Poco::Path::current());
        int exitCode = -1;
        if (m_managerProcess.wait(exitCode, m_abandonChildren))
        {
            poco_debug_f1(logger(), "The manager app was closed with exit code '%?d'", exitCode);
        }
    }
    catch (const Poco::Exception& exc)
    {
        poco_error_f1(logger(), "Cannot start a new manager: %s", exc.displayText());
    }
    m_managerProcessRunning = false;
}

void InstanceLocker::terminateProcessManager()
{
    // SIGKILL is sent only when SIGINT could not be delivered.
    if (!m_managerProcess.signal(SIGINT))
        m_managerProcess.signal(SIGKILL);
}
