#pragma once

#include <csignal>

// The signals that end the server. They are blocked in every thread and taken
// synchronously by the main thread with sigwait.
class ProcessSignals
{
public:
    // Blocks SIGINT, SIGQUIT, SIGTERM and SIGUSR1 in the calling thread; threads
    // created afterwards inherit the mask.
    static void blockTerminationSignals();

    // The set the main thread waits for: SIGQUIT, SIGTERM, SIGUSR1, and SIGINT
    // unless includeInterrupt is false. SIGINT is unblocked again in the calling
    // thread when it is left out, so it keeps its default action.
    static sigset_t waitSet(bool includeInterrupt);

    // Blocks until one signal of the set arrives; an early return of sigwait
    // (an error, or no signal) is reported through onEarly and the wait repeats.
    template <typename OnEarly>
    static int wait(const sigset_t& set, OnEarly onEarly)
    {
        for (;;)
        {
            int signal = 0;
            const int rc = sigwait(&set, &signal);
            if (rc == 0 && signal != 0)
                return signal;
            onEarly(rc, signal);
        }
    }
};
