/*
 * Keeps a server-wide limit on the count and queued bytes of connections that linger while
 * closing, each held through a Share. take() admits a holding, first ending victims chosen by
 * lingerVictims() when a limit would be passed, or refuses when none can be chosen. update()
 * lowers the counted bytes as the queue drains and records reading progress, and the Share's
 * destructor gives its holding back. All counts change under m_mutex, and an ended holding stays
 * in the list, uncounted, until its Share goes.
 */
#include "netext/loop/LingerBudget.h"

#include "netext/loop/LingerVictims.h"
#include "netext/shared/SocketEnd.h"

#include <sys/socket.h>

#include <algorithm>
#include <vector>

LingerBudget& LingerBudget::server()
{
    static LingerBudget budget(SERVER_COUNT, SERVER_BYTES);
    return budget;
}

LingerBudget::LingerBudget(std::size_t maxCount, int64_t maxBytes) : m_maxCount(maxCount), m_maxBytes(maxBytes)
{
}

LingerBudget::Share::Share(Share&& other) noexcept : m_budget(other.m_budget), m_holding(other.m_holding)
{
    // A moved-from share holds no budget, so its destructor gives nothing back.
    other.m_budget = nullptr;
}

LingerBudget::Share::~Share()
{
    if (m_budget)
        m_budget->giveBack(m_holding);
}

bool LingerBudget::Share::update(int64_t queued, bool reading, Clock::time_point now)
{
    if (!m_budget)
        return false;
    std::lock_guard<std::mutex> lock(m_budget->m_mutex);
    Holding& holding = *m_holding;
    // Ended for a newcomer by endLocked(): false tells the caller its linger was cut.
    if (holding.ended)
        return false;
    // Bytes added after the start (a close_notify) are not counted.
    const int64_t left = std::max<int64_t>(queued, 0);
    // Counted bytes only fall: with 1000 taken and 400 queued now, m_bytes drops by 600 and the
    // holding keeps 400; a later 500 leaves it at 400.
    if (left < holding.queued)
    {
        m_budget->m_bytes -= holding.queued - left;
        holding.queued = left;
    }
    if (reading)
        holding.lastProgress = now;
    return true;
}

std::optional<LingerBudget::Share> LingerBudget::take(int64_t queued, int descriptor, Clock::time_point now)
{
    const int64_t bytes = queued > 0 ? queued : 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Compared as a difference so that m_bytes plus bytes cannot overflow.
    if (m_count >= m_maxCount || bytes > m_maxBytes - m_bytes)
    {
        std::vector<Holding*> counted;
        std::vector<LingerHolding> held;
        counted.reserve(m_count);
        held.reserve(m_count);
        for (Holding& holding : m_holdings)
        {
            if (holding.ended)
                continue;
            counted.push_back(&holding);
            held.push_back({holding.queued, holding.lastProgress});
        }
        // The victims are indices into counted, which matches held entry by entry.
        const std::optional<std::vector<std::size_t>> victims = lingerVictims(held, m_maxCount, m_maxBytes, bytes, now);
        if (!victims)
            return std::nullopt;
        for (const std::size_t victim : *victims)
            endLocked(*counted[victim]);
    }
    ++m_count;
    m_bytes += bytes;
    return Share(*this, m_holdings.insert(m_holdings.end(), Holding{descriptor, bytes, now}));
}

void LingerBudget::endLocked(Holding& holding)
{
    // The descriptor is open: its share, destroyed before it closes, is
    // still here, and that takes this lock.
    if (holding.descriptor >= 0)
    {
        if (holding.queued > 0)
            resetNow(holding.descriptor);
        else
            ::shutdown(holding.descriptor, SHUT_RD);
    }
    holding.ended = true;
    --m_count;
    m_bytes -= holding.queued;
}

void LingerBudget::giveBack(Holdings::iterator holding)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // endLocked() already uncounted an ended holding.
    if (!holding->ended)
    {
        --m_count;
        m_bytes -= holding->queued;
    }
    m_holdings.erase(holding);
}

std::size_t LingerBudget::count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_count;
}

int64_t LingerBudget::bytes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytes;
}
