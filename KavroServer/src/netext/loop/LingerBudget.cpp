#include "netext/loop/LingerBudget.h"

LingerBudget& LingerBudget::server()
{
    static LingerBudget budget(SERVER_COUNT, SERVER_BYTES);
    return budget;
}

LingerBudget::LingerBudget(std::size_t maxCount, int64_t maxBytes) : m_maxCount(maxCount), m_maxBytes(maxBytes)
{
}

LingerBudget::Share::Share(Share&& other) noexcept : m_budget(other.m_budget), m_bytes(other.m_bytes)
{
    other.m_budget = nullptr;
}

LingerBudget::Share::~Share()
{
    if (m_budget)
        m_budget->giveBack(m_bytes);
}

std::optional<LingerBudget::Share> LingerBudget::take(int64_t queued)
{
    const int64_t bytes = queued > 0 ? queued : 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_count >= m_maxCount || bytes > m_maxBytes - m_bytes)
        return std::nullopt;
    ++m_count;
    m_bytes += bytes;
    return Share(*this, bytes);
}

void LingerBudget::giveBack(int64_t bytes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_count;
    m_bytes -= bytes;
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
