#pragma once

#include <map>
#include <mutex>
#include <string>

// Counts the running upload-statistics series per client address and in
// total, so that no client can start more than its share of them. A slot is
// taken when a series starts and given back when it ends.
class UploadStatsQuota
{
public:
    static constexpr int DEFAULT_PER_ADDRESS = 16;
    static constexpr int DEFAULT_TOTAL = 1000;

    // One running series; gives its place back when released or destroyed.
    class Slot
    {
    public:
        Slot() = default;
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&& other) noexcept;
        ~Slot();

        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

        explicit operator bool() const { return m_quota != nullptr; }
        void release();

    private:
        friend class UploadStatsQuota;
        Slot(UploadStatsQuota& quota, std::string address);

        UploadStatsQuota* m_quota = nullptr;
        std::string m_address;
    };

    UploadStatsQuota() = default;
    UploadStatsQuota(const UploadStatsQuota&) = delete;
    UploadStatsQuota& operator=(const UploadStatsQuota&) = delete;

    // Limits for series started from now on; values below 1 mean the defaults.
    void setLimits(int perAddress, int total);

    // A slot for a series of the address; an empty slot when either limit is
    // reached.
    Slot tryAcquire(const std::string& address);

    int running() const;
    int running(const std::string& address) const;

private:
    void release(const std::string& address);

    mutable std::mutex m_mutex;
    std::map<std::string, int> m_perAddress;
    int m_total = 0;
    int m_perAddressLimit = DEFAULT_PER_ADDRESS;
    int m_totalLimit = DEFAULT_TOTAL;
};
