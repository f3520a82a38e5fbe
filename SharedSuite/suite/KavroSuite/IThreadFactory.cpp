#include "KavroSuite/IThreadFactory.h"

#include <memory>

namespace Kavro {

void* IThreadFactory::executeRunnable(void* argument) {
    std::unique_ptr<boost::shared_ptr<Runnable>> holder(
        static_cast<boost::shared_ptr<Runnable>*>(argument));
    boost::shared_ptr<Runnable> runnable = *holder;
    holder.reset();
    if (runnable) {
        runnable->run();
    }
    return nullptr;
}

boost::shared_ptr<IThread> IThreadFactory::createThread(boost::shared_ptr<Runnable> runnable) {
    auto holder = std::make_unique<boost::shared_ptr<Runnable>>(std::move(runnable));
    boost::shared_ptr<IThread> thread = createThread(&IThreadFactory::executeRunnable, holder.get());
    if (thread && thread->isJoinable()) {
        // The started thread owns the holder now and frees it in executeRunnable.
        holder.release();
    }
    // Otherwise the thread never started: the holder is freed here.
    return thread;
}

}  // namespace Kavro
