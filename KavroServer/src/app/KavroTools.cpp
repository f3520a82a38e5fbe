#include "app/KavroTools.h"

Poco::AtomicCounter KavroTools::s_shutdownRequested;

void KavroTools::requestThreadsExit()
{
    ++s_shutdownRequested;
}

bool KavroTools::areThreadsExit()
{
    return s_shutdownRequested.value() != 0;
}
