#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// The most connections the server holds at once
// (KavroServer.workerThreadPool.capacity), whoever holds them: the
// listener's thread, the keep-alive loop (a fresh connection waiting for its
// first bytes or its handshake, a kept-alive one waiting for its next
// request, a body sent from the loop, a lingering close) or a worker. A
// connection takes its room (a Claim) when it is accepted and gives it back
// once its descriptor is closed: the claim moves with the connection through
// every hand-over, beside the count of its address (IpStatsSession). A
// connection that finds no room is refused, closed without a byte.
class ConnectionCapacity
{
public:
    // Room for one connection; empty when it holds none (moved from, or
    // none was left). Given back when destroyed.
    class Claim
    {
    public:
        Claim() = default;
        ~Claim();
        Claim(Claim&& other) noexcept;
        Claim& operator=(Claim&& other) noexcept;
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;

        explicit operator bool() const { return m_capacity != nullptr; }

    private:
        friend class ConnectionCapacity;
        explicit Claim(ConnectionCapacity& capacity) : m_capacity(&capacity) {}
        void release() noexcept;

        ConnectionCapacity* m_capacity = nullptr; // not owned: outlives every claim
    };

    static constexpr std::size_t DEFAULT_LIMIT = 30000;

    explicit ConnectionCapacity(std::size_t limit = DEFAULT_LIMIT);
    ~ConnectionCapacity() = default;

    ConnectionCapacity(const ConnectionCapacity&) = delete;
    ConnectionCapacity& operator=(const ConnectionCapacity&) = delete;

    void setLimit(std::size_t limit);
    std::size_t limit() const { return m_limit.load(std::memory_order_relaxed); }

    // Room for one more connection; an empty claim (and one more refusal)
    // when the connections held already fill the capacity.
    Claim claim();

    // Connections holding room now.
    std::size_t held() const { return m_held.load(std::memory_order_relaxed); }
    // Connections refused for want of room since the start.
    uint64_t refused() const { return m_refused.load(std::memory_order_relaxed); }

private:
    std::atomic<std::size_t> m_limit;
    std::atomic<std::size_t> m_held{0};
    std::atomic<uint64_t> m_refused{0};
};
