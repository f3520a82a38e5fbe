/*
 * Each Lock owns one pthread mutex created with the recursive type. The attribute object is needed
 * only while the mutex is initialised and is destroyed right after, and each method reports
 * success as a zero pthread return.
 */
#include "KavroSuite/Posix/Lock.h"

namespace Kavro {
namespace Posix {

Lock::Lock() {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

Lock::~Lock() { pthread_mutex_destroy(&m_mutex); }

bool Lock::lock() { return pthread_mutex_lock(&m_mutex) == 0; }

bool Lock::unlock() { return pthread_mutex_unlock(&m_mutex) == 0; }

bool Lock::trylock() { return pthread_mutex_trylock(&m_mutex) == 0; }

}  // namespace Posix
}  // namespace Kavro
