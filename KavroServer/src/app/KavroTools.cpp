/*
 * Keeps shutdown requests in a process-wide atomic counter, so any number of requests reads as
 * exit, and gives the epoch time in milliseconds.
 */
#include "app/KavroTools.h"

#include <Poco/Timestamp.h>

Poco::AtomicCounter KavroTools::s_shutdownRequested;

void KavroTools::requestThreadsExit()
{
    ++s_shutdownRequested;
}

bool KavroTools::areThreadsExit()
{
    return s_shutdownRequested.value() != 0;
}

Poco::Int64 KavroTools::nowMilliseconds()
{
    return Poco::Timestamp().epochMicroseconds() / 1000;
}
