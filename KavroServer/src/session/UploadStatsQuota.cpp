/*
 * Keeps mutex-guarded counts of running series, per address and in total. tryAcquire raises both
 * counts and returns a Slot that points back to the quota. The move-only Slot lowers them exactly
 * once, on release or destruction. An address whose count reaches zero is erased, so the map lists
 * only addresses with running series. The quota must outlive its slots.
 */
#include "session/UploadStatsQuota.h"

#include <utility>

UploadStatsQuota::Slot::Slot(UploadStatsQuota& quota, std::string address)
    : m_quota(&quota)
    , m_address(std::move(address))
{
}

// The moved-from slot gets a null quota, so its destructor gives nothing back and the place is
// returned once.
UploadStatsQuota::Slot::Slot(Slot&& other) noexcept
    : m_quota(std::exchange(other.m_quota, nullptr))
    , m_address(std::move(other.m_address))
{
}

UploadStatsQuota::Slot& UploadStatsQuota::Slot::operator=(Slot&& other) noexcept
{
    if (this != &other)
    {
        // Assigning over a held slot first gives that slot's place back.
        release();
        m_quota = std::exchange(other.m_quota, nullptr);
        m_address = std::move(other.m_address);
    }
    return *this;
}

UploadStatsQuota::Slot::~Slot()
{
    release();
}

void UploadStatsQuota::Slot::release()
{
    // Exchanging to null first makes any later release a no-op.
    if (m_quota)
        std::exchange(m_quota, nullptr)->release(m_address);
}

void UploadStatsQuota::setLimits(int perAddress, int total)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Lowering a limit below the current counts ends no series. It only refuses new slots until
    // the counts fall.
    m_perAddressLimit = perAddress < 1 ? DEFAULT_PER_ADDRESS : perAddress;
    m_totalLimit = total < 1 ? DEFAULT_TOTAL : total;
}

UploadStatsQuota::Slot UploadStatsQuota::tryAcquire(const std::string& address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Checked before the map lookup, so a refusal for a full total inserts no entry.
    if (m_total >= m_totalLimit)
        return Slot();
    // Inserts zero for a new address. Since the limit is at least 1, such an entry is always
    // incremented, so no zero entries remain. With 16 per address, a seventeenth concurrent series
    // from one address gets an empty slot.
    int& count = m_perAddress[address];
    if (count >= m_perAddressLimit)
        return Slot();
    ++count;
    ++m_total;
    return Slot(*this, address);
}

int UploadStatsQuota::running() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_total;
}

int UploadStatsQuota::running(const std::string& address) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_perAddress.find(address);
    return it == m_perAddress.end() ? 0 : it->second;
}

void UploadStatsQuota::release(const std::string& address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_perAddress.find(address);
    if (it == m_perAddress.end())
        return;
    // An unknown address changes nothing, and the total drops only together with a found entry.
    if (--it->second <= 0)
        m_perAddress.erase(it);
    --m_total;
}
