// The process-wide hold on the framework's crypto and SSL initialization.

#include <gtest/gtest.h>

#include <Poco/Crypto/DigestEngine.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace
{

std::string sha256Hex(const std::string& text)
{
    Poco::Crypto::DigestEngine engine("SHA256");
    engine.update(text);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

const std::string ABC_SHA256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

} // namespace

// Each digest engine raises the framework's initialization count while it
// lives. Without the hold the test program's entry point takes, a few threads
// that make and drop engines at once move the count through zero and back,
// and the framework frees its state under a thread that is setting it up
// again. The ThreadSanitizer build reports that as a race in a share of runs
// only: the freeing thread must be paused between its decrement and the free.
TEST(SSLLibraryHold, DigestEnginesMadeAndDroppedOnSeveralThreadsAtOnce)
{
    constexpr int threadCount = 4;
    constexpr int rounds = 5000;
    std::atomic<int> ready{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
    {
        threads.emplace_back([&] {
            ++ready;
            while (ready.load() < threadCount)
                std::this_thread::yield();
            for (int i = 0; i < rounds; ++i)
                if (sha256Hex("abc") != ABC_SHA256)
                    ++wrong;
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}
