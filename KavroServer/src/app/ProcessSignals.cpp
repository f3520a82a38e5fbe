/*
 * Builds the set of termination signals on each call and applies it to the calling thread's mask,
 * either for blocking or for a later sigwait.
 */
#include "app/ProcessSignals.h"

#include <pthread.h>

namespace
{
sigset_t terminationSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    return set;
}
} // namespace

void ProcessSignals::blockTerminationSignals()
{
    const sigset_t set = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

sigset_t ProcessSignals::waitSet(bool includeInterrupt)
{
    sigset_t set = terminationSignals();
    if (!includeInterrupt)
    {
        sigdelset(&set, SIGINT);
        sigset_t interrupt;
        sigemptyset(&interrupt);
        sigaddset(&interrupt, SIGINT);
        pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);
    }
    // The set is blocked because sigwait takes only signals that are blocked in the calling
    // thread.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}
