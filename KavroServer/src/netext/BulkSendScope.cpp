#include "netext/BulkSendScope.h"

#include <Poco/Exception.h>

std::atomic<int> BulkSendScope::s_active{0};

int sharedSendBufferSize(int activeSenders)
{
    return activeSenders > MANY_BULK_SENDERS ? SHARED_SEND_BUFFER : 0;
}

BulkSendScope::BulkSendScope(Poco::Net::StreamSocket& socket)
{
    const int size = sharedSendBufferSize(s_active.fetch_add(1, std::memory_order_relaxed) + 1);
    if (size <= 0)
        return;
    try
    {
        socket.setSendBufferSize(size);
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
