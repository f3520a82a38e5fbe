/*
 * Chooses the lingering closes to end so that one more fits. When count and bytes already have
 * room it returns an empty list. Otherwise a first pass ends stalled closes with bytes queued
 * until the newcomer's bytes fit, and a second pass ends more stalled closes until the count has
 * room. It returns nothing when the stalled closes cannot make room.
 */
#include "netext/loop/LingerVictims.h"

#include <algorithm>

std::optional<std::vector<std::size_t>> lingerVictims(const std::vector<LingerHolding>& held, std::size_t maxCount,
                                                      int64_t maxBytes, int64_t bytes,
                                                      std::chrono::steady_clock::time_point now)
{
    if (bytes > maxBytes || maxCount == 0)
        return std::nullopt;
    std::size_t count = held.size();
    int64_t total = 0;
    for (const LingerHolding& holding : held)
        total += holding.queued;
    std::vector<std::size_t> victims;
    // Comparing against maxBytes - total, not total + bytes, keeps the sum from overflowing. For
    // example, with maxCount 2 and two held closes, count 2 is not below 2, so one close must go.
    if (count < maxCount && bytes <= maxBytes - total)
        return victims;

    // The stalled closes, those holding nothing first, then each kind
    // longest without progress first.
    std::vector<std::size_t> stalled;
    for (std::size_t i = 0; i < held.size(); ++i)
    {
        if (now - held[i].lastProgress >= LINGER_STALLED)
            stalled.push_back(i);
    }
    std::stable_sort(stalled.begin(), stalled.end(), [&held](std::size_t a, std::size_t b) {
        const bool aHolds = held[a].queued > 0;
        const bool bHolds = held[b].queued > 0;
        if (aHolds != bHolds)
            return !aHolds;
        return held[a].lastProgress < held[b].lastProgress;
    });
    std::vector<bool> chosen(held.size(), false);
    const auto choose = [&](std::size_t i) {
        chosen[i] = true;
        victims.push_back(i);
        --count;
        total -= held[i].queued;
    };
    for (const std::size_t i : stalled)
    {
        if (bytes <= maxBytes - total)
            break;
        if (held[i].queued > 0)
            choose(i);
    }
    if (bytes > maxBytes - total)
        return std::nullopt;
    for (const std::size_t i : stalled)
    {
        if (count < maxCount)
            break;
        // Closes the byte pass already chose are not taken twice; thanks to the sort, those
        // holding nothing are taken first here.
        if (!chosen[i])
            choose(i);
    }
    if (count >= maxCount)
        return std::nullopt;
    return victims;
}
