#pragma once

#include <string>
#include <vector>

// What decides the command line of a process that one role starts for the
// other.
struct LaunchSettings
{
    bool runAsDaemon = false;      // "application.runAsDaemon" of the launching process
    std::string configuredPidFile; // "application.pidFile"
    std::string givenPidFile;      // the path given with "--pidfile" or "--parent-pidfile"
    std::string build;             // build number of the program file that is started
    std::string serverId;          // the instance ID
};

// The arguments for a new manager (forManager) or a new ward.
std::vector<std::string> launchArguments(bool forManager, const LaunchSettings& settings);
