// Room for a newcomer when the server holds its capacity: the loop ends an
// idle kept-alive connection, as a server short of connections reuses one
// that waits for nothing but its client's next request. Never one that is
// being served: a request begun, a body going out, bytes still queued, a
// fresh connection, a lingering close.

#include "netext/loop/KeepAliveLoop.h"

#include "netext/loop/ToErrorHandler.h"

namespace
{
// Waiting connections looked at per loop thread at most, oldest first.
constexpr int CANDIDATES_PER_SHARD = 64;
} // namespace

bool KeepAliveLoop::endIdleForRoom()
{
    if (m_shards.empty())
        return false;
    std::shared_ptr<Connection> ending;
    const std::size_t first = m_nextIdleEnd.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t i = 0; i < m_shards.size() && !ending; ++i)
    {
        Shard& shard = *m_shards[(first + i) % m_shards.size()];
        std::lock_guard<std::mutex> lock(shard.mutex);
        if (m_stopped.load())
            return false;
        const auto lane = shard.lanes.find(m_idleTimeout);
        if (lane == shard.lanes.end())
            continue;
        int looked = 0;
        for (const Deadline& waiting : lane->second)
        {
            if (++looked > CANDIDATES_PER_SHARD)
                break;
            const Entry& entry = shard.entries.at(waiting.descriptor);
            if (entry.sending || entry.requestBegun || entry.awaiting || entry.inTurn ||
                !entry.connection->idleWithoutProgress())
                continue;
            ending = takeLocked(shard, waiting.descriptor);
            break;
        }
    }
    if (!ending)
        return false;
    // Outside the lock, as the loop ends its connections.
    toErrorHandler([&] { ending->endAtOnce(); });
    ending.reset();
    return true;
}
