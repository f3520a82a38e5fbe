#pragma once

#include <cstdint>
#include <vector>

#include <boost/random/mersenne_twister.hpp>
#include <boost/shared_ptr.hpp>

#include "KavroSuite/ILock.h"
#include "KavroSuite/IThreadFactory.h"

namespace Kavro {

// A pool of pseudo-random non-zero bytes, filled once from a seeded Mersenne twister,
// handed out as windows at random offsets. The windows point into the pool (no copy) and
// stay valid as long as the buffer; the pool is never written after construction.
class RandomBuffer {
public:
    // Without a thread factory the buffer works unlocked (and says so at warning level).
    RandomBuffer(uint64_t size, uint32_t seed, boost::shared_ptr<IThreadFactory> threadFactory);

    RandomBuffer(const RandomBuffer&) = delete;
    RandomBuffer& operator=(const RandomBuffer&) = delete;

    uint64_t size() const;
    // A window of n bytes, or null for n == 0 or n larger than the pool.
    const uint8_t* getRandomData(uint64_t n);
    // A copy of getRandomData(n); empty when that is null.
    std::vector<uint8_t> getRandomBytes(uint64_t n);

private:
    void randomise();

    boost::random::mt19937 m_generator;
    std::vector<uint8_t> m_pool;
    uint64_t m_size;
    boost::shared_ptr<ILock> m_lock;
};

}  // namespace Kavro
