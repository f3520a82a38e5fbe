/*
 * Builds the command line for starting the other role. A manager gets "--daemon" and "--pidfile";
 * a ward gets "--ward" and, for new enough builds, "--parent-pidfile". Either role gets
 * "--server-id" when the started build supports it. The configured pid file takes precedence over
 * the given one.
 */
#include "update/LaunchArguments.h"

#include "update/BuildNumber.h"

namespace
{
// Builds from these on understand the arguments that follow them.
const char* const kParentPidFileSince = "2017-05-23.1410.3e6b7b4";
const char* const kServerIdSince = "2018-10-03.2136.ad52902";
} // namespace

std::vector<std::string> launchArguments(bool forManager, const LaunchSettings& settings)
{
    const std::string pidFile = !settings.configuredPidFile.empty() ? settings.configuredPidFile : settings.givenPidFile;
    std::vector<std::string> args;
    if (forManager)
    {
        if (settings.runAsDaemon)
            args.push_back("--daemon");
        if (!pidFile.empty())
            args.push_back("--pidfile=" + pidFile);
    }
    else
    {
        args.push_back("--ward");
        if (!pidFile.empty() && BuildNumber::atLeast(settings.build, kParentPidFileSince))
            args.push_back("--parent-pidfile=" + pidFile);
    }
    if (!settings.serverId.empty() && BuildNumber::atLeast(settings.build, kServerIdSince))
        args.push_back("--server-id=" + settings.serverId);
    return args;
}
