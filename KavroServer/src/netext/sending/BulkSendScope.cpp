#include "netext/sending/BulkSendScope.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <cstdint>
#include <fstream>

std::atomic<int> BulkSendScope::s_active{0};

namespace
{
// Linux's own default of the largest automatic send buffer.
constexpr int DEFAULT_AUTOTUNED_MAX = 4194304;

int readAutotunedSendBufferMax()
{
    std::ifstream file("/proc/sys/net/ipv4/tcp_wmem");
    int smallest = 0;
    int initial = 0;
    int largest = 0;
    if (!(file >> smallest >> initial >> largest) || largest <= 0)
        return DEFAULT_AUTOTUNED_MAX;
    return largest;
}
} // namespace

int autotunedSendBufferMax()
{
    static const int largest = readAutotunedSendBufferMax();
    return largest;
}

int sharedSendBufferSize(int activeSenders, int autotunedMax)
{
    if (activeSenders <= MANY_BULK_SENDERS)
        return 0;
    const int64_t ratio = int64_t{CROWDED_BULK_SENDERS} * CROWDED_BULK_SENDERS;
    const int64_t squared = int64_t{activeSenders} * activeSenders;
    const int64_t share = SHARED_SEND_BUFFER * ratio / squared;
    const int64_t size = std::max<int64_t>(share - share % 4096, SHARED_SEND_BUFFER);
    if (autotunedMax > 0 && size >= autotunedMax)
        return 0;
    return static_cast<int>(size);
}

int sendBufferRequest(int size)
{
    return size / 2;
}

BulkSendScope::BulkSendScope(Poco::Net::StreamSocket& socket)
    : m_socket(socket)
{
    s_active.fetch_add(1, std::memory_order_relaxed);
    share();
}

void BulkSendScope::share()
{
    const int size = sharedSendBufferSize(active());
    // Set once the crowd has formed, then again whenever the share has
    // fallen since: a burst's first connections would otherwise keep the
    // large share of a small crowd and outpace those that came later.
    if (size <= 0 || (m_size > 0 && size >= m_size))
        return;
    m_size = size;
    try
    {
        m_socket.setSendBufferSize(sendBufferRequest(size));
    }
    catch (const Poco::Exception&)
    {
        // A socket that refuses the option keeps the kernel's sizing.
    }
}

BulkSendScope::~BulkSendScope()
{
    s_active.fetch_sub(1, std::memory_order_relaxed);
}

int BulkSendScope::active()
{
    return s_active.load(std::memory_order_relaxed);
}
