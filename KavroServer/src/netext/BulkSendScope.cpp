/*
 * Keeps a process-wide count of connections sending bulk bodies and, once that count passes
 * MANY_BULK_SENDERS, fixes each such socket's send buffer at a page-aligned share of
 * SHARED_SEND_MEMORY. The constructor counts itself before sizing, and share() sets the option at
 * most once per scope.
 */
#include "netext/BulkSendScope.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <cstdint>

std::atomic<int> BulkSendScope::s_active{0};

int sharedSendBufferSize(int activeSenders)
{
    if (activeSenders <= MANY_BULK_SENDERS)
        return 0;
    // Example: with 1000 senders, 134217728 / 1000 = 134217, which rounds down to whole pages as
    // 131072 (128 KiB).
    const int64_t share = SHARED_SEND_MEMORY / activeSenders;
    return static_cast<int>(std::max<int64_t>(share - share % 4096, SHARED_SEND_BUFFER));
}

BulkSendScope::BulkSendScope(Poco::Net::StreamSocket& socket)
    : m_socket(socket)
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
    // This is set before the call, so a socket that refuses the option is not asked again on every
    // write.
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

BulkSendScope::~BulkSendScope()
{
    s_active.fetch_sub(1, std::memory_order_relaxed);
}

int BulkSendScope::active()
{
    return s_active.load(std::memory_order_relaxed);
}
