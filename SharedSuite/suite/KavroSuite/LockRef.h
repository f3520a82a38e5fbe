#pragma once

#include <boost/shared_ptr.hpp>

#include "KavroSuite/ILock.h"

namespace Kavro {

// Holds a lock for the length of a scope and keeps the lock object alive meanwhile.
// An empty lock is reported at warning level and the scope runs unlocked. The lock is
// released only when this guard really took it.
class LockRef {
public:
    explicit LockRef(boost::shared_ptr<ILock> lock);
    ~LockRef();

    LockRef(const LockRef&) = delete;
    LockRef& operator=(const LockRef&) = delete;

    // The result of the lock call made by the constructor; false for an empty lock.
    bool locked() const { return m_locked; }

private:
    boost::shared_ptr<ILock> m_lock;
    bool m_locked;
};

}  // namespace Kavro
