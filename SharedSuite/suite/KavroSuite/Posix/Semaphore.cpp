/*
 * Wraps an unnamed POSIX semaphore kept on the heap and shared only among threads of this process
 * (pshared 0). A failed sem_init clears the pointer, and every method checks the pointer first.
 */
#include "KavroSuite/Posix/Semaphore.h"

#include <cerrno>
#include <iostream>

#include "KavroSuite/Error.h"

namespace Kavro {
namespace Posix {

Semaphore::Semaphore(unsigned initialCount) : m_semaphore(std::make_unique<sem_t>()) {
    if (sem_init(m_semaphore.get(), 0, initialCount) < 0) {
        std::cerr << "Failed to open semaphore: " << Error::errnoText(errno) << std::endl;
        m_semaphore.reset();
    }
}

Semaphore::~Semaphore() {
    if (m_semaphore) {
        sem_destroy(m_semaphore.get());
    }
}

void Semaphore::wait() {
    if (!m_semaphore) {
        return;
    }
    // Any sem_wait error other than EINTR ends the wait without taking a unit.
    while (sem_wait(m_semaphore.get()) != 0 && errno == EINTR) {
    }
}

void Semaphore::signal() {
    if (m_semaphore) {
        sem_post(m_semaphore.get());
    }
}

int Semaphore::value() {
    int count = 0;
    if (m_semaphore && sem_getvalue(m_semaphore.get(), &count) == 0) {
        return count;
    }
    return 0;
}

}  // namespace Posix
}  // namespace Kavro
