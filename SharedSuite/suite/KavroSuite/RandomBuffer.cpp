/*
 * Fills a pool with pseudo-random bytes from a seeded generator once, at construction, and hands
 * out pointers to windows of it at random offsets. Filling and offset picking share the generator,
 * so both run under the optional lock; reading a returned window takes no lock.
 */
#include "KavroSuite/RandomBuffer.h"

#include <boost/random/uniform_int_distribution.hpp>

#include "KavroSuite/ILogger.h"
#include "KavroSuite/LockRef.h"

namespace Kavro {

RandomBuffer::RandomBuffer(uint64_t size, uint32_t seed,
                           boost::shared_ptr<IThreadFactory> threadFactory)
    : m_generator(seed), m_pool(size, 0), m_size(size) {
    if (threadFactory) {
        m_lock = threadFactory->createLock();
    }
    randomise();
}

void RandomBuffer::randomise() {
    LockRef guard(m_lock);
    // The range 1..255 is inclusive, so no byte is ever zero.
    boost::random::uniform_int_distribution<int> byteDistribution(1, 255);
    for (uint8_t& byte : m_pool) {
        byte = static_cast<uint8_t>(byteDistribution(m_generator));
    }
}

uint64_t RandomBuffer::size() const { return m_size; }

const uint8_t* RandomBuffer::getRandomData(uint64_t n) {
    if (n == 0) {
        KAVRO_LOG(LogLevelInfo, "Unprocessable request for 0 bytes from buffer");
        return nullptr;
    }
    if (n > m_size) {
        KAVRO_LOG(LogLevelWarning, "Buffer is too small to fulfill request - requested %u, have %u",
                  static_cast<unsigned>(n), static_cast<unsigned>(m_size));
        return nullptr;
    }
    uint64_t offset = 0;
    {
        LockRef guard(m_lock);
        // Offsets run from 0 to m_size - n inclusive, so the window always fits: a pool of 10 with
        // n of 4 gives offsets 0 to 6, and the last window ends at byte 9. When n equals the pool
        // size the offset is always 0.
        boost::random::uniform_int_distribution<uint64_t> offsetDistribution(0, m_size - n);
        offset = offsetDistribution(m_generator);
    }
    return m_pool.data() + offset;
}

std::vector<uint8_t> RandomBuffer::getRandomBytes(uint64_t n) {
    const uint8_t* window = getRandomData(n);
    if (window == nullptr) {
        return std::vector<uint8_t>();
    }
    // The copy is exactly n bytes, taken from the window.
    return std::vector<uint8_t>(window, window + n);
}

}  // namespace Kavro
