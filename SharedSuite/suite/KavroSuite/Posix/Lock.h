#pragma once

#include <pthread.h>

#include "KavroSuite/ILock.h"

namespace Kavro {
namespace Posix {

// Recursive mutex: the holding thread may lock it again and unlocks it as often.
class Lock : public ILock {
public:
    Lock();
    ~Lock() override;

    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    bool lock() override;
    bool unlock() override;
    bool trylock() override;

private:
    pthread_mutex_t m_mutex;
};

}  // namespace Posix
}  // namespace Kavro
