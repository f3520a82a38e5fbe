#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>

// The lingering closes of the whole server (see LingeringClose) together:
// at most so many at once, holding at most so many queued bytes. Each
// lingering close is also counted where its connection was (its address,
// its port), but those bounds are per address and per port: this one holds
// for all of them, so that many addresses together cannot pile up send
// queues past it.
//
// A full bound takes room from the closes whose clients take nothing (see
// lingerVictims()), so that a few addresses that fill it with clients that
// never read, or that keep their sockets open with nothing left to take,
// cannot cut the answer of another client that is reading it. Such a close
// ends at once: one with bytes queued is reset on the spot (its queue
// dropped, see resetNow()), one holding nothing is shut for reading, which
// wakes its loop to close it in order. Either way its room is the
// newcomer's from then on.
class LingerBudget
{
public:
    using Clock = std::chrono::steady_clock;

    // The server's bound: as many lingering closes as the crowd of bulk
    // senders from which each has the smallest send buffer, holding together
    // what 64 fully grown automatic send buffers hold (4 MiB each), twice
    // what the crowd's bound leaves that many senders (see BulkSendScope).
    static constexpr std::size_t SERVER_COUNT = 1024;
    static constexpr int64_t SERVER_BYTES = 256LL * 1024 * 1024;

    // The server's budget.
    static LingerBudget& server();

    LingerBudget(std::size_t maxCount, int64_t maxBytes);
    LingerBudget(const LingerBudget&) = delete;
    LingerBudget& operator=(const LingerBudget&) = delete;

private:
    struct Holding
    {
        int descriptor; // -1: no socket (ending it only stops counting it)
        int64_t queued;
        Clock::time_point lastProgress;
        bool ended = false; // ended to make room: no longer counted
    };
    using Holdings = std::list<Holding>;

public:
    // One lingering close's share: given back when it is destroyed.
    class Share
    {
    public:
        Share(Share&& other) noexcept;
        Share& operator=(Share&&) = delete;
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        ~Share();

        // The bytes still queued for the client at now (they count in place
        // of more counted before), and whether the client has read since
        // the last update (its progress). False once the budget has ended
        // this close to make room for another (its socket was reset or shut
        // for reading): it is then no longer counted, and ends.
        bool update(int64_t queued, bool reading, Clock::time_point now = Clock::now());

    private:
        friend class LingerBudget;
        Share(LingerBudget& budget, Holdings::iterator holding) : m_budget(&budget), m_holding(holding) {}
        LingerBudget* m_budget; // null once moved from
        Holdings::iterator m_holding;
    };

    // A share for a close with queued bytes queued on the descriptor, which
    // stays open until the share is destroyed; if the bound is full, room is
    // made by ending stalled closes (see above). Nothing when even that
    // leaves no room for it.
    std::optional<Share> take(int64_t queued, int descriptor = -1, Clock::time_point now = Clock::now());

    std::size_t count() const;
    int64_t bytes() const;

private:
    void giveBack(Holdings::iterator holding);
    // Ends the holding to make room: not counted from here on.
    void endLocked(Holding& holding);

    const std::size_t m_maxCount;
    const int64_t m_maxBytes;
    mutable std::mutex m_mutex;
    Holdings m_holdings;
    std::size_t m_count = 0;
    int64_t m_bytes = 0;
};
