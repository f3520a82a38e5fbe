/*
 * Hands out kept bytes from the read position m_start onward; taking the last of them frees the
 * storage and resets the position to 0.
 */
#include "netext/sockets/PushBackBuffer.h"

#include <algorithm>
#include <cstring>

int PushBackBuffer::copy(void* buffer, int length) const
{
    // A negative length counts as 0, so a copy with length -5 returns 0.
    const std::size_t n = std::min(static_cast<std::size_t>(std::max(length, 0)), size());
    if (n > 0)
        std::memcpy(buffer, m_bytes.data() + m_start, n);
    return static_cast<int>(n);
}

int PushBackBuffer::take(void* buffer, int length)
{
    const int n = copy(buffer, length);
    m_start += static_cast<std::size_t>(n);
    if (empty())
        clear();
    return n;
}

void PushBackBuffer::clear()
{
    // Swapping with an empty string frees the capacity too, which a plain clear() would keep.
    std::string().swap(m_bytes);
    m_start = 0;
}

std::string& PushBackBuffer::receiveBlock()
{
    thread_local std::string block;
    return block;
}
