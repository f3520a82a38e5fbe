/*
 * Sends only raise the bound; a kernel query, made only above the limit, replaces it.
 */
#include "netext/sending/SendQueueBound.h"

#include <algorithm>

#include <linux/sockios.h>
#include <sys/ioctl.h>

void SendQueueBound::sent(int64_t bytes)
{
    // Negative counts add nothing, and the cap at UNKNOWN keeps repeated sends from overflowing.
    m_bound = std::min(m_bound + std::max<int64_t>(bytes, 0), UNKNOWN);
}

bool SendQueueBound::within(int limit, int descriptor)
{
    if (m_bound <= limit)
        return true;
    int queued = 0;
    if (::ioctl(descriptor, SIOCOUTQ, &queued) != 0)
        return false;
    m_bound = queued;
    return queued <= limit;
}
