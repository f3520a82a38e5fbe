/*
 * Each call builds a fresh POSIX lock, thread or semaphore and returns it as a shared pointer to
 * its interface; nothing is kept between calls.
 */
#include "KavroSuite/Posix/ThreadFactory.h"

#include <boost/make_shared.hpp>

#include "KavroSuite/Posix/Lock.h"
#include "KavroSuite/Posix/Semaphore.h"
#include "KavroSuite/Posix/Thread.h"

namespace Kavro {
namespace Posix {

boost::shared_ptr<ILock> ThreadFactory::createLock() { return boost::make_shared<Lock>(); }

boost::shared_ptr<IThread> ThreadFactory::createThread(ThreadFunction function, void* argument) {
    // The thread starts running inside the Thread constructor, before this returns.
    return boost::make_shared<Thread>(function, argument);
}

boost::shared_ptr<ISemaphore> ThreadFactory::createSemaphore(unsigned initialCount) {
    return boost::make_shared<Semaphore>(initialCount);
}

}  // namespace Posix
}  // namespace Kavro
