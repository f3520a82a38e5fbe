#include "update/KavroServerUpdater.h"

#include "app/KavroServer.h"

void KavroServerUpdater::initialize(KavroServer&)
{
    (void)m_binaries;
    (void)m_wake;
    poco_debug(logger(), "Server Updater: updates are not available in this build.");
}

bool KavroServerUpdater::start()
{
    poco_debug(logger(), "Server Updater: updates are not available in this build; not started.");
    return false;
}
