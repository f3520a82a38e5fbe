#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

// The lingering closes of the whole server (see LingeringClose) together:
// at most so many at once, holding at most so many queued bytes. Each
// lingering close is also counted where its connection was (its address,
// its port), but those bounds are per address and per port: this one holds
// for all of them, so that many addresses together cannot pile up send
// queues past it.
class LingerBudget
{
public:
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

    // One lingering close's share: given back when it is destroyed.
    class Share
    {
    public:
        Share(Share&& other) noexcept;
        Share& operator=(Share&&) = delete;
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        ~Share();

    private:
        friend class LingerBudget;
        Share(LingerBudget& budget, int64_t bytes) : m_budget(&budget), m_bytes(bytes) {}
        LingerBudget* m_budget; // null once moved from
        int64_t m_bytes;
    };

    // A share for a close with queued bytes queued, if the budget has room
    // for it.
    std::optional<Share> take(int64_t queued);

    std::size_t count() const;
    int64_t bytes() const;

private:
    void giveBack(int64_t bytes);

    const std::size_t m_maxCount;
    const int64_t m_maxBytes;
    mutable std::mutex m_mutex;
    std::size_t m_count = 0;
    int64_t m_bytes = 0;
};
