#include "update/InstanceLocker.h"

#include "app/KavroServer.h"

bool InstanceLocker::init()
{
    (void)m_binaries;
    (void)m_server;
    poco_debug(logger(), "Process roles are not available in this build; serving in this process.");
    return true;
}
