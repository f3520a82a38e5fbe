// The random byte pool and the seed-derived hexadecimal text.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "KavroSuite/Posix/ThreadFactory.h"
#include "KavroSuite/RandomBuffer.h"
#include "KavroSuite/RandomString.h"
#include "SuiteTestLogger.h"

namespace {

using Kavro::RandomBuffer;
using Kavro::RandomString;
using SuiteTest::SuiteLoggerScope;

// Each buffer that should lock gets its own POSIX thread factory from here; the test without
// locking passes an empty pointer instead.
boost::shared_ptr<Kavro::IThreadFactory> factory() {
    return boost::make_shared<Kavro::Posix::ThreadFactory>();
}

// Copies the whole pool so that pools of different buffers can be compared by value. It relies on
// a request of exactly size() bytes returning the pool's start, because no other start fits.
std::vector<uint8_t> wholePool(RandomBuffer& buffer) {
    // The only window of the pool's full size starts at the pool's first byte.
    const uint8_t* start = buffer.getRandomData(buffer.size());
    return std::vector<uint8_t>(start, start + buffer.size());
}

TEST(SuiteRandomBufferTest, SameSeedSamePoolAndNoZeroBytes) {
    RandomBuffer first(1024, 1234, factory());
    RandomBuffer second(1024, 1234, factory());
    // The seed differs from the other two by one, so even neighbouring seeds must give different
    // pools.
    RandomBuffer other(1024, 1235, factory());
    EXPECT_EQ(1024u, first.size());
    const std::vector<uint8_t> pool = wholePool(first);
    EXPECT_EQ(pool, wholePool(second));
    EXPECT_NE(pool, wholePool(other));
    // Zero is never a pool byte, so the search must reach the end.
    EXPECT_EQ(pool.end(), std::find(pool.begin(), pool.end(), 0));

    // Many bytes: every value 1..255 occurs, never 0.
    RandomBuffer large(100000, 7, factory());
    const std::vector<uint8_t> bytes = wholePool(large);
    const std::set<uint8_t> seen(bytes.begin(), bytes.end());
    EXPECT_EQ(255u, seen.size());
    EXPECT_EQ(0u, seen.count(0));
}

TEST(SuiteRandomBufferTest, PoolBytesFollowTheTwisterDrawRule) {
    // Independent rule: next 32-bit twister output divided by 0x01010101, redrawn while the
    // quotient is above 254, plus one.
    std::mt19937 twister(20211130u);
    std::vector<uint8_t> expected;
    while (expected.size() < 64) {
        // 0xFFFFFFFF / 0x01010101 is exactly 255, so every quotient lies in 0..255. Only the
        // single output 0xFFFFFFFF gives 255 and is redrawn. Adding one maps 0..254 onto 1..255,
        // which is why zero never occurs.
        const uint32_t quotient = static_cast<uint32_t>(twister()) / 0x01010101u;
        if (quotient <= 254) {
            expected.push_back(static_cast<uint8_t>(quotient + 1));
        }
    }
    // Same seed and length as the reference loop, so the pool must equal the first 64 accepted
    // draws, in draw order.
    RandomBuffer buffer(64, 20211130u, factory());
    EXPECT_EQ(expected, wholePool(buffer));
}

TEST(SuiteRandomBufferTest, WindowBoundsAndTheirMessages) {
    SuiteLoggerScope logger;
    RandomBuffer buffer(1024, 99, factory());
    const uint8_t* start = buffer.getRandomData(1024);
    ASSERT_NE(nullptr, start);
    EXPECT_EQ(start, buffer.getRandomData(1024));  // the only window
    // Valid requests log nothing, so every record below comes from a rejected request.
    EXPECT_TRUE(logger->records().empty());

    // Oversized and zero-byte requests yield null from getRandomData and an empty vector from
    // getRandomBytes. Each logs exactly one record: oversize as a warning, zero bytes as info.
    EXPECT_EQ(nullptr, buffer.getRandomData(1025));
    EXPECT_EQ(nullptr, buffer.getRandomData(0));
    EXPECT_TRUE(buffer.getRandomBytes(0).empty());
    EXPECT_TRUE(buffer.getRandomBytes(5000).empty());
    const std::vector<SuiteTest::LogRecord> records = logger->records();
    ASSERT_EQ(4u, records.size());
    EXPECT_EQ(Kavro::LogLevelWarning, records[0].level);
    EXPECT_EQ("Buffer is too small to fulfill request - requested 1025, have 1024", records[0].text);
    EXPECT_EQ(Kavro::LogLevelInfo, records[1].level);
    EXPECT_EQ("Unprocessable request for 0 bytes from buffer", records[1].text);
    EXPECT_EQ("Unprocessable request for 0 bytes from buffer", records[2].text);
    EXPECT_EQ("Buffer is too small to fulfill request - requested 5000, have 1024", records[3].text);

    // Windows of 1000 bytes start anywhere from 0 to 24 inclusive, and at both ends.
    std::set<long> offsets;
    // 1024 - 1000 = 24, so a 1000-byte window can start at 25 offsets, 0 through 24. With 3000
    // draws, every offset is expected to appear.
    for (int i = 0; i < 3000; ++i) {
        const uint8_t* window = buffer.getRandomData(1000);
        offsets.insert(window - start);
    }
    EXPECT_EQ(0, *offsets.begin());
    EXPECT_EQ(24, *offsets.rbegin());
    EXPECT_EQ(25u, offsets.size());
}

TEST(SuiteRandomBufferTest, BytesAreACopyOfAContiguousWindow) {
    RandomBuffer buffer(1024, 5, factory());
    const std::vector<uint8_t> pool = wholePool(buffer);
    for (int i = 0; i < 20; ++i) {
        const std::vector<uint8_t> bytes = buffer.getRandomBytes(16);
        ASSERT_EQ(16u, bytes.size());
        // std::search finds the 16 bytes as one contiguous run somewhere in the pool, so the copy
        // is never stitched from separate places.
        EXPECT_NE(pool.end(), std::search(pool.begin(), pool.end(), bytes.begin(), bytes.end()));
    }
}

TEST(SuiteRandomBufferTest, WithoutAFactoryItWorksUnlockedAndSaysSo) {
    SuiteLoggerScope logger;
    // With no factory the buffer has no lock, but it must still fill and serve its pool.
    RandomBuffer buffer(64, 3, boost::shared_ptr<Kavro::IThreadFactory>());
    RandomBuffer locked(64, 3, factory());
    // Both buffers use seed 3, so the unlocked pool must equal the locked one. The first warnings
    // logged are then a lock attempt followed by an unlock attempt.
    EXPECT_EQ(wholePool(locked), std::vector<uint8_t>(buffer.getRandomData(64), buffer.getRandomData(64) + 64));
    const std::vector<std::string> warnings = logger->texts(Kavro::LogLevelWarning);
    ASSERT_FALSE(warnings.empty());
    EXPECT_EQ("Attempting to lock a non-initialized lock.", warnings[0]);
    EXPECT_EQ("Attempting to unlock a non-initalized lock.", warnings[1]);
}

// The mixing constants: pinned, as every derived text depends on them.
TEST(SuiteRandomStringTest, ConstantsArePinned) {
    EXPECT_EQ(60u, RandomString::kNumPrimes);
    EXPECT_EQ(0x9E3779B1u, RandomString::kMultiplier);
    EXPECT_EQ(0x428A2F9Bu, RandomString::kPrimes[0]);
    EXPECT_EQ(0x8CC7020Fu, RandomString::kPrimes[59]);
    std::set<uint32_t> distinct;
    for (uint64_t i = 0; i < RandomString::kNumPrimes; ++i) {
        const uint32_t p = RandomString::kPrimes[i];
        distinct.insert(p);
        bool prime = p > 1;
        // d is 64-bit, so d * d cannot overflow while testing 32-bit values up to their square
        // root.
        for (uint64_t d = 2; d * d <= p && prime; ++d) {
            prime = (p % d) != 0;
        }
        EXPECT_TRUE(prime) << p;
    }
    // 60 distinct values for 60 entries means no prime is listed twice.
    EXPECT_EQ(60u, distinct.size());
}

// Golden vectors, computed by an independent implementation of the mixing routine.
TEST(SuiteRandomStringTest, GoldenVectors) {
    // Covers an empty seed, short seeds, a 36-character seed and raw bytes. The last seed is built
    // with an explicit length of 3, so its zero byte stays in the seed instead of ending the
    // literal.
    const std::vector<std::pair<std::string, std::string>> vectors = {
        {"", "4a81569e879b1ce76cfb57482e880b63b0d30948896933e10d71e1e89f3be55b"},
        {"a", "f76df21e17af0cd944237dc4196e5adfad958ce6a32a1d038cd2f9e4a5ae952b"},
        {"abc", "02fbfd983d9f3a0b43eff66a45eff16550a2b5ce778c1829709a707e24a21f77"},
        {"00000000-0000-0000-0000-000000000000",
         "13964e94fdc574c77414be4839c742639293dae6c85a91b5ca978fbe8b905829"},
        {std::string("\xff\x00\x80", 3), "6cd482889073f1df301b7ddc564d30b7b4c2cf560adbaa65a10e9ece22493129"},
    };
    for (const auto& vector : vectors) {
        // Each check uses a fresh object, so the text depends on the seed alone, not on earlier
        // calls.
        EXPECT_EQ(vector.second, RandomString(vector.first).getString());
    }
}

TEST(SuiteRandomStringTest, SameSeedSameTextAndOnlyLowercaseHex) {
    const std::string seed = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
    const std::string text = RandomString(seed).getString();
    EXPECT_EQ(text, RandomString(seed).getString());
    // One appended character must change the derived text.
    EXPECT_NE(text, RandomString(seed + "x").getString());
    // Both a typical seed and the empty seed must give exactly 64 characters, all lowercase hex
    // digits.
    for (const std::string& candidate : {text, RandomString("").getString()}) {
        EXPECT_EQ(64u, candidate.size());
        EXPECT_EQ(std::string::npos, candidate.find_first_not_of("0123456789abcdef"));
    }
}

}  // namespace
