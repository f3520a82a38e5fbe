// Memory freed after a burst goes back to the system by itself, within
// seconds, also when a second short burst follows the first: the allocator's
// own background thread returns it, with the options the server is built
// with (this program links the same allocator and options), also in the
// child of a fork (a daemon).
#include "app/AllocatorBackgroundThread.h"
#include "app/AllocatorThreadCacheOff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace
{
constexpr std::size_t MiB = std::size_t(1) << 20;

std::size_t residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0;
    std::size_t resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// What a burst of connections leaves behind: many 64 KiB blocks (buffers
// of connections that have ended), each written to so that it is resident,
// with small blocks between them that outlive the burst (the state of the
// connections still open). The small ones are kept in survivors. Returns
// the resident size while the whole burst is held, before it is freed.
std::size_t burst(std::size_t bytes, std::vector<std::unique_ptr<char[]>>& survivors)
{
    constexpr std::size_t BLOCK = 64 * 1024;
    std::vector<std::unique_ptr<char[]>> blocks;
    blocks.reserve(bytes / BLOCK);
    for (std::size_t i = 0; i < bytes / BLOCK; ++i)
    {
        blocks.emplace_back(new char[BLOCK]);
        std::memset(blocks.back().get(), static_cast<int>(i), BLOCK);
        survivors.emplace_back(new char[200]);
        std::memset(survivors.back().get(), 1, 200);
    }
    return residentBytes();
}

// The resident size once it has come within slack of target, or the last
// one seen when the time runs out.
std::size_t residentWithin(std::size_t target, std::size_t slack, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t now = residentBytes();
    while (now > target + slack && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        now = residentBytes();
    }
    return now;
}
} // namespace

TEST(FreedMemoryReturn, EachShortBurstGoesBackWithin20Seconds)
{
#ifndef KAVRO_FREED_MEMORY_RETURN
    GTEST_SKIP() << "built with a sanitizer's allocator, which keeps freed memory its own way";
#endif
    constexpr std::size_t BURST = 48 * MiB;
    // Well under the burst: what stays is the survivors and the allocator's
    // own bookkeeping, not the burst's pages.
    constexpr std::size_t SLACK = 12 * MiB;
    std::vector<std::unique_ptr<char[]>> survivors;
    survivors.reserve(4 * BURST / (64 * 1024));
    // Bursts that start and end within a second, one after the other, each
    // measured against the resident size before the first. They run on this
    // thread, which stays, as the loops and the pool's threads do (a thread
    // that ends hands its allocator cache back at once, which would hide
    // what this is about).
    const std::size_t before = residentBytes();
    for (int round = 1; round <= 3; ++round)
    {
        SCOPED_TRACE(round);
        const std::size_t peak = burst(BURST, survivors);
        ASSERT_GE(peak, before + BURST - 8 * MiB) << "the burst was never resident";
        const std::size_t after = residentWithin(before, SLACK, std::chrono::seconds(20));
        EXPECT_LE(after, before + SLACK) << "MiB before " << before / MiB << ", at the burst's peak "
                                         << peak / MiB << ", 20 s after it " << after / MiB;
    }
}

TEST(FreedMemoryReturn, BackgroundThreadRunsAgainInTheChildOfAFork)
{
#ifndef KAVRO_FREED_MEMORY_RETURN
    GTEST_SKIP() << "built with a sanitizer's allocator, which has no such thread";
#endif
    ASSERT_TRUE(AllocatorBackgroundThread::running());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // Exit codes: 1 it ran on after the fork (nothing to resume), 2 it
        // could not be started again, 0 it runs again.
        if (AllocatorBackgroundThread::running())
            ::_exit(1);
        ::_exit(AllocatorBackgroundThread::resume() && AllocatorBackgroundThread::running() ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FreedMemoryReturn, ThreadCacheIsOffWhileASessionHoldsTheThreadAndBackForItsNextTask)
{
#ifndef KAVRO_FREED_MEMORY_RETURN
    GTEST_SKIP() << "built with a sanitizer's allocator, which has no such cache";
#endif
    ASSERT_TRUE(AllocatorThreadCacheOff::cacheOn());
    {
        const AllocatorThreadCacheOff session;
        EXPECT_FALSE(AllocatorThreadCacheOff::cacheOn());
        {
            // One within another (a session that serves a nested step)
            // leaves the cache off when it ends.
            const AllocatorThreadCacheOff inner;
            EXPECT_FALSE(AllocatorThreadCacheOff::cacheOn());
        }
        EXPECT_FALSE(AllocatorThreadCacheOff::cacheOn());
        std::vector<std::unique_ptr<char[]>> blocks;
        for (int i = 0; i < 100; ++i)
            blocks.emplace_back(new char[100]);
    }
    EXPECT_TRUE(AllocatorThreadCacheOff::cacheOn());
}
