// The keep-alive loop's deadlines: the lanes of connections that wait the
// same time, the deadlines of their own (Next::NoRequest), the connections
// whose time is over and how long a loop thread may wait for events.

#include "netext/loop/KeepAliveLoop.h"

#include "netext/shared/ToErrorHandler.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace
{
// Without waiting connections the thread still looks at its deadlines now
// and then (a park does not wake it).
constexpr int EMPTY_WAIT_MS = 1000;
} // namespace

void KeepAliveLoop::restartLocked(Shard& shard, Entry& entry, std::chrono::milliseconds time)
{
    std::list<Deadline>& lane = shard.lanes[time];
    if (entry.lane)
    {
        entry.deadline->at = Clock::now() + time;
        lane.splice(lane.end(), *entry.lane, entry.deadline);
    }
    else
    {
        entry.deadline = lane.insert(lane.end(), {Clock::now() + time, entry.timedAt->second});
        shard.timed.erase(entry.timedAt);
    }
    entry.lane = &lane;
    entry.time = time;
}

void KeepAliveLoop::timeLocked(Shard& shard, Entry& entry, Clock::time_point at)
{
    if (entry.lane)
    {
        const int descriptor = entry.deadline->descriptor;
        entry.lane->erase(entry.deadline);
        entry.lane = nullptr;
        entry.timedAt = shard.timed.emplace(at, descriptor);
        return;
    }
    const int descriptor = entry.timedAt->second;
    shard.timed.erase(entry.timedAt);
    entry.timedAt = shard.timed.emplace(at, descriptor);
}

KeepAliveLoop::Clock::time_point KeepAliveLoop::dueLocked(const Entry& entry)
{
    return entry.lane ? entry.deadline->at : entry.timedAt->first;
}

void KeepAliveLoop::expire(Shard& shard)
{
    std::vector<std::shared_ptr<Connection>> ending;
    // Senders whose interval has passed: asked outside the lock.
    std::vector<std::pair<int, std::shared_ptr<Connection>>> asked;
    {
        std::lock_guard<std::mutex> lock(shard.mutex);
        const Clock::time_point now = Clock::now();
        for (auto& [time, lane] : shard.lanes)
        {
            while (!lane.empty() && lane.front().at <= now)
            {
                const int descriptor = lane.front().descriptor;
                Entry& entry = shard.entries.at(descriptor);
                if (!entry.sending)
                {
                    ending.push_back(takeLocked(shard, descriptor));
                    continue;
                }
                // To the lane's end, its next look an interval from now.
                asked.emplace_back(descriptor, entry.connection);
                restartLocked(shard, entry, entry.time);
            }
        }
        // Waiting connections only (Next::NoRequest).
        while (!shard.timed.empty() && shard.timed.begin()->first <= now)
            ending.push_back(takeLocked(shard, shard.timed.begin()->second));
    }
    for (const auto& [descriptor, asking] : asked)
    {
        // A lambda may not capture a structured binding (before C++20).
        const std::shared_ptr<Connection>& connection = asking;
        bool goesOn = false;
        toErrorHandler([&] { goesOn = connection->onCheck(); });
        if (goesOn)
            continue;
        // Only this thread takes the shard's entries out, but a park() may
        // have reused a descriptor closed meanwhile: the same connection only.
        std::lock_guard<std::mutex> lock(shard.mutex);
        const auto found = shard.entries.find(descriptor);
        if (found != shard.entries.end() && found->second.connection == connection)
            ending.push_back(takeLocked(shard, descriptor));
    }
    asked.clear();
    // The connections end here, outside the lock.
    for (const auto& connection : ending)
        toErrorHandler([&] { connection->onTimeout(); });
}

int KeepAliveLoop::waitMilliseconds(const Shard& shard) const
{
    std::lock_guard<std::mutex> lock(shard.mutex);
    long long wait = EMPTY_WAIT_MS;
    for (const auto& [time, lane] : shard.lanes)
    {
        if (lane.empty())
            continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(lane.front().at - Clock::now()).count();
        // Rounded up, so that the deadline has passed when the wait ends.
        wait = std::min(wait, std::max<long long>(left + 1, 0));
    }
    if (!shard.timed.empty())
    {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(shard.timed.begin()->first - Clock::now()).count();
        wait = std::min(wait, std::max<long long>(left + 1, 0));
    }
    return static_cast<int>(wait);
}
