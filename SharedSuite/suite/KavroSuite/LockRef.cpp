/*
 * Implements the scoped guard. The constructor keeps the lock object alive and records whether
 * lock() succeeded, and the destructor unlocks only in that case. An empty lock is logged both
 * when taking it and when releasing it.
 */
#include "KavroSuite/LockRef.h"

#include <utility>

#include "KavroSuite/ILogger.h"

namespace Kavro {

LockRef::LockRef(boost::shared_ptr<ILock> lock) : m_lock(std::move(lock)), m_locked(false) {
    if (m_lock) {
        m_locked = m_lock->lock();
    } else {
        KAVRO_LOG(LogLevelWarning, "Attempting to lock a non-initialized lock.");
    }
}

LockRef::~LockRef() {
    if (m_lock) {
        if (m_locked) {
            m_lock->unlock();
        }
    } else {
        KAVRO_LOG(LogLevelWarning, "Attempting to unlock a non-initalized lock.");
    }
    m_lock.reset();
}

}  // namespace Kavro
