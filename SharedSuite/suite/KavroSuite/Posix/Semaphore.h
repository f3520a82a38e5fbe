#pragma once

#include <semaphore.h>

#include <memory>

#include "KavroSuite/ISemaphore.h"

namespace Kavro {
namespace Posix {

// Unnamed process-local POSIX semaphore. When it cannot be created every operation does
// nothing and value() is 0.
class Semaphore : public ISemaphore {
public:
    explicit Semaphore(unsigned initialCount);
    ~Semaphore() override;

    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Waits for a unit; a wait interrupted by a signal is resumed.
    void wait() override;
    void signal() override;
    int value() override;

private:
    std::unique_ptr<sem_t> m_semaphore;
};

}  // namespace Posix
}  // namespace Kavro
