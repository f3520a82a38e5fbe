#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// Which lingering closes give up their room when the server's bound (see
// LingerBudget) has none for one more. A full bound must not cut the answer
// of a client that is taking it because a few others queue bytes they never
// read, or keep sockets open with nothing left to take: room comes from the
// closes whose clients have taken nothing for at least LINGER_STALLED, never
// from one that took bytes more recently.
//
// Closes holding nothing (their clients took everything) go first, since
// ending one early loses its client nothing; then those with bytes queued.
// Within each kind, the one longest without progress goes first. Bytes come
// only from closes that hold some: when the newcomer's bytes do not fit,
// the stalled closes with bytes queued go, longest without progress first,
// until they fit; then, while the count is still full, one more (holding
// nothing first).

// What the bound knows of one lingering close.
struct LingerHolding
{
    // Bytes still queued for its client.
    int64_t queued;
    // When its client was last seen reading (the end of the window it
    // offers moved on), or when the close began if not since.
    std::chrono::steady_clock::time_point lastProgress;
};

// A client that took nothing for this long counts as taking nothing: longer
// than the loop's look at a close (every second at most) and than the pause
// of a reader whose receive window is shut for a moment.
constexpr std::chrono::milliseconds LINGER_STALLED{2000};

// The positions in held of the closes that end so that one more close with
// bytes queued fits a bound of maxCount closes and maxBytes bytes: empty
// when it fits as things are; nothing when it does not fit even with every
// stalled close gone (then none ends).
std::optional<std::vector<std::size_t>> lingerVictims(const std::vector<LingerHolding>& held, std::size_t maxCount,
                                                      int64_t maxBytes, int64_t bytes,
                                                      std::chrono::steady_clock::time_point now);
