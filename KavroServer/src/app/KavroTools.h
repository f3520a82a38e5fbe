#pragma once

#include <Poco/AtomicCounter.h>

// The process-wide shutdown flag polled by every serving loop.
class KavroTools
{
public:
    static void requestThreadsExit();
    static bool areThreadsExit();

private:
    static Poco::AtomicCounter s_shutdownRequested;
};
