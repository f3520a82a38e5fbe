// The server's capacity of connections: room is given up to the limit and
// refused past it, a claim moved along a connection's hand-overs holds its
// room once, and the room comes back when the last holder lets go.

#include "admission/ConnectionCapacity.h"

#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

namespace
{

TEST(ConnectionCapacity, GivesRoomUpToTheLimitAndRefusesPastIt)
{
    ConnectionCapacity capacity(3);
    std::vector<ConnectionCapacity::Claim> claims;
    for (int i = 0; i < 3; ++i)
    {
        claims.push_back(capacity.claim());
        EXPECT_TRUE(claims.back());
    }
    EXPECT_EQ(3u, capacity.held());
    EXPECT_FALSE(capacity.claim());
    EXPECT_FALSE(capacity.claim());
    EXPECT_EQ(3u, capacity.held());
    EXPECT_EQ(2u, capacity.refused());

    // One ends: exactly one newcomer fits again.
    claims.pop_back();
    EXPECT_EQ(2u, capacity.held());
    ConnectionCapacity::Claim newcomer = capacity.claim();
    EXPECT_TRUE(newcomer);
    EXPECT_FALSE(capacity.claim());
}

TEST(ConnectionCapacity, MovedClaimHoldsItsRoomOnceUntilTheLastHolderLetsGo)
{
    ConnectionCapacity capacity(2);
    ConnectionCapacity::Claim first = capacity.claim();
    // From the listener to the loop, to a worker, to a lingering close.
    ConnectionCapacity::Claim loop(std::move(first));
    ConnectionCapacity::Claim worker;
    worker = std::move(loop);
    EXPECT_FALSE(first);
    EXPECT_FALSE(loop);
    EXPECT_TRUE(worker);
    EXPECT_EQ(1u, capacity.held());

    // Moved onto a holder that had room of its own: that room comes back.
    ConnectionCapacity::Claim second = capacity.claim();
    EXPECT_EQ(2u, capacity.held());
    second = std::move(worker);
    EXPECT_EQ(1u, capacity.held());
    {
        const ConnectionCapacity::Claim last(std::move(second));
        EXPECT_EQ(1u, capacity.held());
    }
    EXPECT_EQ(0u, capacity.held());
}

TEST(ConnectionCapacity, ConcurrentClaimsNeverExceedTheLimit)
{
    ConnectionCapacity capacity(100);
    std::vector<std::vector<ConnectionCapacity::Claim>> kept(8);
    std::vector<std::thread> threads;
    for (auto& mine : kept)
        threads.emplace_back([&capacity, &mine] {
            for (int i = 0; i < 1000; ++i)
            {
                ConnectionCapacity::Claim claim = capacity.claim();
                if (claim && i % 10 == 0)
                    mine.push_back(std::move(claim));
            }
        });
    for (auto& thread : threads)
        thread.join();
    std::size_t total = 0;
    for (const auto& mine : kept)
        total += mine.size();
    EXPECT_LE(total, 100u);
    EXPECT_EQ(total, capacity.held());
    // What is left is exactly the rest of the limit.
    std::vector<ConnectionCapacity::Claim> rest;
    for (std::size_t i = total; i < 100; ++i)
    {
        rest.push_back(capacity.claim());
        EXPECT_TRUE(rest.back());
    }
    EXPECT_FALSE(capacity.claim());
    rest.clear();
    kept.clear();
    EXPECT_EQ(0u, capacity.held());
}

} // namespace
