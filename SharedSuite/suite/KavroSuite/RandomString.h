#pragma once

#include <cstdint>
#include <string>

namespace Kavro {

// A fixed 64-character lowercase hexadecimal text derived from a seed text by a
// deterministic mixing routine: the same seed gives the same text on every run and every
// machine. The constants below are part of the results' integrity scheme: changing any of
// them changes every derived text.
class RandomString {
public:
    explicit RandomString(std::string seed);

    const std::string& getString() const;

    // Sixty distinct 32-bit primes: entry i is the smallest prime at or above the i-th
    // SHA-256 round constant (the first 32 bits of the fractional part of the cube root of
    // the i-th prime, i = 0..59).
    static const uint32_t kPrimes[60];
    static const uint64_t kNumPrimes;
    // 0x9E3779B1 (2654435761): the prime nearest 2^32 divided by the golden ratio.
    static const uint32_t kMultiplier;

private:
    std::string m_string;
};

}  // namespace Kavro
