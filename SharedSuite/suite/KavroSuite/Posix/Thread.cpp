/*
 * Starts a pthread with default attributes in the constructor and records whether creation
 * succeeded. join and the destructor both take the object's lock, and whichever of them succeeds
 * first clears the joinable flag, so the thread is joined or detached once only.
 */
#include "KavroSuite/Posix/Thread.h"

#include <iostream>

#include <boost/make_shared.hpp>

#include "KavroSuite/LockRef.h"
#include "KavroSuite/Posix/Lock.h"

namespace Kavro {
namespace Posix {

Thread::Thread(ThreadFunction function, void* argument)
    : m_thread(), m_lock(boost::make_shared<Lock>()), m_joinable(false) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // m_joinable stays false when creation fails, so join then returns null and the destructor
    // does nothing.
    if (pthread_create(&m_thread, &attributes, function, argument) == 0) {
        m_joinable = true;
    }
    pthread_attr_destroy(&attributes);
}

Thread::~Thread() {
    LockRef guard(m_lock);
    // A failed lock is only logged; the steps below run regardless.
    if (!guard.locked()) {
        std::cerr << "Failed to get lock." << std::endl;
    }
    if (m_joinable) {
        pthread_detach(m_thread);
        m_joinable = false;
    }
}

void* Thread::join() {
    LockRef guard(m_lock);
    if (!guard.locked()) {
        std::cerr << "Failed to get lock." << std::endl;
    }
    if (m_joinable) {
        void* result = nullptr;
        // A failed pthread_join leaves the flag set, so the destructor still detaches; a null
        // return cannot be told apart from a thread that returned null.
        if (pthread_join(m_thread, &result) == 0) {
            m_joinable = false;
            return result;
        }
    }
    return nullptr;
}

bool Thread::isJoinable() const {
    LockRef guard(m_lock);
    return m_joinable;
}

}  // namespace Posix
}  // namespace Kavro
