#pragma once

#include <pthread.h>

#include <boost/shared_ptr.hpp>

#include "KavroSuite/ILock.h"
#include "KavroSuite/IThread.h"
#include "KavroSuite/IThreadFactory.h"

namespace Kavro {
namespace Posix {

// A POSIX thread started by the constructor. A thread object destroyed without join
// detaches its thread, which then runs on by itself. join and destruction are serialised
// by a lock of the object's own.
class Thread : public IThread {
public:
    Thread(ThreadFunction function, void* argument);
    ~Thread() override;

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    void* join() override;
    bool isJoinable() const override;

private:
    pthread_t m_thread;
    boost::shared_ptr<ILock> m_lock;
    bool m_joinable;
};

}  // namespace Posix
}  // namespace Kavro
