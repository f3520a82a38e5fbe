#pragma once

#include <boost/shared_ptr.hpp>

#include "KavroSuite/ILock.h"
#include "KavroSuite/ISemaphore.h"
#include "KavroSuite/IThread.h"
#include "KavroSuite/Runnable.h"

namespace Kavro {

typedef void* (*ThreadFunction)(void*);

// Makes locks, threads and semaphores of one platform.
class IThreadFactory {
public:
    virtual ~IThreadFactory() = default;
    virtual boost::shared_ptr<ILock> createLock() = 0;
    virtual boost::shared_ptr<IThread> createThread(ThreadFunction function, void* argument) = 0;
    virtual boost::shared_ptr<ISemaphore> createSemaphore(unsigned initialCount) = 0;

    // Thread function for runnables: the argument is a heap-allocated
    // boost::shared_ptr<Runnable>, which it takes over and frees.
    static void* executeRunnable(void* argument);

    // Runs the runnable on a new thread.
    boost::shared_ptr<IThread> createThread(boost::shared_ptr<Runnable> runnable);
};

}  // namespace Kavro
