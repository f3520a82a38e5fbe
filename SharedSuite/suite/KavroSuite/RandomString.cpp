/*
 * Turns a seed text into 64 hex digits. The seed's bytes are folded into one 32-bit state by
 * multiplying it with table entries, then eight rounds each advance the state and append it as
 * eight hex digits.
 */
#include "KavroSuite/RandomString.h"

#include <cstdio>

namespace Kavro {

const uint32_t RandomString::kPrimes[60] = {
    0x428A2F9Bu, 0x71374499u, 0xB5C0FBFDu, 0xE9B5DBADu, 0x3956C25Bu, 0x59F111F9u,
    0x923F82AFu, 0xAB1C5ED5u, 0xD807AA9Bu, 0x12835B25u, 0x243185D5u, 0x550C7DDDu,
    0x72BE5D8Du, 0x80DEB205u, 0x9BDC06BBu, 0xC19BF1B1u, 0xE49B69D7u, 0xEFBE4789u,
    0x0FC19DCFu, 0x240CA1CFu, 0x2DE92C73u, 0x4A7484BBu, 0x5CB0A9EFu, 0x76F988FFu,
    0x983E5163u, 0xA831C679u, 0xB00327CBu, 0xBF597FD1u, 0xC6E00BF3u, 0xD5A79149u,
    0x06CA6357u, 0x14292973u, 0x27B70A87u, 0x2E1B214Bu, 0x4D2C6E05u, 0x53380D27u,
    0x650A735Du, 0x766A0ABBu, 0x81C2C93Bu, 0x92722C91u, 0xA2BFE8D9u, 0xA81A6665u,
    0xC24B8BA9u, 0xC76C51B7u, 0xD192E841u, 0xD6990637u, 0xF40E35ABu, 0x106AA073u,
    0x19A4C119u, 0x1E376C0Du, 0x27487777u, 0x34B0BCCBu, 0x391C0CB5u, 0x4ED8AA57u,
    0x5B9CCA59u, 0x682E6FFDu, 0x748F831Du, 0x78A56385u, 0x84C8781Bu, 0x8CC7020Fu,
};

// Computed from the array itself, so the count always matches the table.
const uint64_t RandomString::kNumPrimes = sizeof(RandomString::kPrimes) / sizeof(RandomString::kPrimes[0]);

const uint32_t RandomString::kMultiplier = 0x9E3779B1u;

RandomString::RandomString(std::string seed) {
    // Unsigned 32-bit arithmetic with wrap-around throughout.
    uint32_t h = kPrimes[seed.size() % kNumPrimes];
    for (const char c : seed) {
        // Going through unsigned char keeps bytes above 127 in 0..255 instead of making them
        // negative.
        const uint32_t byte = static_cast<unsigned char>(c);
        // The byte is multiplied by kMultiplier modulo 2^32 first, and only then reduced modulo 60
        // to pick the entry.
        h = h * kPrimes[static_cast<uint32_t>(byte * kMultiplier) % kNumPrimes];
    }
    m_string.reserve(64);
    for (int round = 0; round < 8; ++round) {
        h = h * kMultiplier + kPrimes[h % kNumPrimes];
        char digits[9];
        // Nine bytes hold eight digits plus the terminator; only the eight digits are appended,
        // giving 8 x 8 = 64 characters.
        std::snprintf(digits, sizeof(digits), "%08x", static_cast<unsigned>(h));
        m_string.append(digits, 8);
    }
}

const std::string& RandomString::getString() const { return m_string; }

}  // namespace Kavro
