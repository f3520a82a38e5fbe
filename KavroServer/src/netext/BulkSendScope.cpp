#include "netext/BulkSendScope.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <chrono>
#include <thread>

std::atomic<int> BulkSendScope::s_active{0};
std::atomic<int64_t> BulkSendScope::s_share{0};

int sharedSendBufferSize(int activeSenders)
{
    return activeSenders > MANY_BULK_SENDERS ? SHARED_SEND_BUFFER : 0;
}

BulkSendScope::BulkSendScope(Poco::Net::StreamSocket& socket)
    : m_socket(socket), m_shareAtStart(s_share.load(std::memory_order_relaxed))
{
    s_active.fetch_add(1, std::memory_order_relaxed);
    share();
}

void BulkSendScope::share()
{
    if (m_shared)
        return;
    const int size = sharedSendBufferSize(active());
    if (size <= 0)
        return;
    m_shared = true;
    try
    {
        m_socket.setSendBufferSize(size);
    }
    catch (const Poco::Exception&)
    {
        // A socket that refuses the option keeps the kernel's sizing.
    }
}

int64_t leadOverFairShare(int64_t sent, int64_t shareAtStart, int64_t shareNow)
{
    return sent - (shareNow - shareAtStart);
}

int64_t BulkSendScope::lead() const
{
    return leadOverFairShare(m_sent, m_shareAtStart, s_share.load(std::memory_order_relaxed));
}

void BulkSendScope::waitForShare()
{
    constexpr int STEP_MS = 5;
    for (int waited = 0; waited < MAX_WAIT_MS && lead() > LEAD_LIMIT; waited += STEP_MS)
        std::this_thread::sleep_for(std::chrono::milliseconds(STEP_MS));
}

void BulkSendScope::wrote(int64_t n)
{
    m_sent += n;
    s_share.fetch_add(n / std::max(active(), 1), std::memory_order_relaxed);
}

BulkSendScope::~BulkSendScope()
{
    s_active.fetch_sub(1, std::memory_order_relaxed);
}

int BulkSendScope::active()
{
    return s_active.load(std::memory_order_relaxed);
}
