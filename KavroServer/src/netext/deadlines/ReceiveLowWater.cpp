/*
 * Sets and clears SO_RCVLOWAT on the descriptor, keeping the mark so that lowering does nothing
 * when nothing was raised.
 */
#include "netext/deadlines/ReceiveLowWater.h"

#include <sys/socket.h>

ReceiveLowWater::ReceiveLowWater(int descriptor, int bytes) : m_descriptor(descriptor)
{
    raise(bytes);
}

bool ReceiveLowWater::raise(int bytes)
{
    // One byte is the default already; when setsockopt fails, m_bytes keeps its old value.
    if (bytes <= 1 || ::setsockopt(m_descriptor, SOL_SOCKET, SO_RCVLOWAT, &bytes, sizeof(bytes)) != 0)
        return false;
    m_bytes = bytes;
    return true;
}

void ReceiveLowWater::lower()
{
    if (m_bytes == 1)
        return;
    const int one = 1;
    ::setsockopt(m_descriptor, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof(one));
    m_bytes = 1;
}
