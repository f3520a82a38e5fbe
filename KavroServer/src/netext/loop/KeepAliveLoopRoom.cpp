// Room for a newcomer when the server holds its capacity: the loop ends an
// idle kept-alive connection, as a server short of connections reuses one
// that waits for nothing but its client's next request. Never one that is
// being served: a request begun, a body going out, bytes still queued, a
// fresh connection, a lingering close.

#include "netext/loop/KeepAliveLoop.h"

#include "netext/shared/ToErrorHandler.h"

#include <optional>

namespace
{
// Waiting connections looked at per loop thread at most, oldest first.
constexpr int CANDIDATES_PER_SHARD = 64;
} // namespace

bool KeepAliveLoop::endIdleForRoom()
{
    // The longest idle of each loop thread, then the longest of those; it is
    // looked at again when taken, since its thread may have served it since.
    struct Candidate
    {
        Clock::time_point since;
        Shard* shard;
        int descriptor;
        std::shared_ptr<Connection> connection;
    };
    std::optional<Candidate> oldest;
    for (const auto& shard : m_shards)
    {
        std::lock_guard<std::mutex> lock(shard->mutex);
        const auto lane = shard->lanes.find(m_idleTimeout);
        if (m_stopped.load() || lane == shard->lanes.end())
            continue;
        int looked = 0;
        for (const Deadline& waiting : lane->second)
        {
            if (++looked > CANDIDATES_PER_SHARD || (oldest && oldest->since <= waiting.at))
                break;
            const Entry& entry = shard->entries.at(waiting.descriptor);
            if (idleLocked(entry))
            {
                oldest = Candidate{waiting.at, shard.get(), waiting.descriptor, entry.connection};
                break;
            }
        }
    }
    if (!oldest)
        return false;
    std::shared_ptr<Connection> ending;
    {
        std::lock_guard<std::mutex> lock(oldest->shard->mutex);
        const auto found = oldest->shard->entries.find(oldest->descriptor);
        if (!m_stopped.load() && found != oldest->shard->entries.end() &&
            found->second.connection == oldest->connection && found->second.time == m_idleTimeout &&
            idleLocked(found->second))
            ending = takeLocked(*oldest->shard, oldest->descriptor);
    }
    oldest.reset();
    if (!ending)
        return false;
    // Outside the lock, as the loop ends its connections.
    toErrorHandler([&] { ending->endAtOnce(); });
    ending.reset();
    return true;
}

bool KeepAliveLoop::idleLocked(const Entry& entry)
{
    return !entry.sending && !entry.requestBegun && !entry.awaiting && !entry.inTurn &&
           entry.connection->idleWithoutProgress();
}
