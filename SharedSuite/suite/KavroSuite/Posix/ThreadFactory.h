#pragma once

#include "KavroSuite/IThreadFactory.h"

namespace Kavro {
namespace Posix {

// Makes POSIX locks (recursive), threads and semaphores. Stateless.
class ThreadFactory : public IThreadFactory {
public:
    using IThreadFactory::createThread;

    boost::shared_ptr<ILock> createLock() override;
    boost::shared_ptr<IThread> createThread(ThreadFunction function, void* argument) override;
    boost::shared_ptr<ISemaphore> createSemaphore(unsigned initialCount) override;
};

}  // namespace Posix
}  // namespace Kavro
