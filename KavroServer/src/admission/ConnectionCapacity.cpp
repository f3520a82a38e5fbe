/*
 * Keeps a lock-free count of held connections against an adjustable limit: claim() raises it by
 * compare-and-swap unless it is full, counting each refusal, and a Claim lowers it once when
 * destroyed or overwritten. Moves hand over the pointer and empty the source, so each claim is
 * given back exactly once.
 */
#include "admission/ConnectionCapacity.h"

#include <utility>

ConnectionCapacity::ConnectionCapacity(std::size_t limit) : m_limit(limit)
{
}

void ConnectionCapacity::setLimit(std::size_t limit)
{
    m_limit.store(limit, std::memory_order_relaxed);
}

ConnectionCapacity::Claim ConnectionCapacity::claim()
{
    std::size_t held = m_held.load(std::memory_order_relaxed);
    do
    {
        if (held >= limit())
        {
            m_refused.fetch_add(1, std::memory_order_relaxed);
            return Claim();
        }
    } while (!m_held.compare_exchange_weak(held, held + 1, std::memory_order_relaxed));
    return Claim(*this);
}

ConnectionCapacity::Claim::~Claim()
{
    release();
}

ConnectionCapacity::Claim::Claim(Claim&& other) noexcept : m_capacity(std::exchange(other.m_capacity, nullptr))
{
}

ConnectionCapacity::Claim& ConnectionCapacity::Claim::operator=(Claim&& other) noexcept
{
    if (this != &other)
    {
        release();
        m_capacity = std::exchange(other.m_capacity, nullptr);
    }
    return *this;
}

void ConnectionCapacity::Claim::release() noexcept
{
    if (m_capacity)
        m_capacity->m_held.fetch_sub(1, std::memory_order_relaxed);
    m_capacity = nullptr;
}
