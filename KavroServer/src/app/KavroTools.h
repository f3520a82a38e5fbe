#pragma once

#include <Poco/AtomicCounter.h>
#include <Poco/Types.h>

// The process-wide shutdown flag polled by every serving loop, and the
// wall clock of the protocol replies.
class KavroTools
{
public:
    static void requestThreadsExit();
    static bool areThreadsExit();

    // Whole milliseconds since 1970-01-01 (PONG and upload answers).
    static Poco::Int64 nowMilliseconds();

private:
    static Poco::AtomicCounter s_shutdownRequested;
};
