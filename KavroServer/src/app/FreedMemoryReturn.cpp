#include "app/FreedMemoryReturn.h"

#include <algorithm>

#include <malloc.h>

namespace
{
std::size_t allocatorFreeBytes()
{
    const struct mallinfo2 info = ::mallinfo2();
    return info.fordblks;
}
} // namespace

bool FreedMemoryReturn::run()
{
    if (!due(allocatorFreeBytes()))
        return false;
    ::malloc_trim(0);
    trimmed(allocatorFreeBytes());
    return true;
}

bool FreedMemoryReturn::due(std::size_t freeBytes)
{
    m_lowest = std::min(m_lowest, freeBytes);
    return freeBytes - m_lowest >= THRESHOLD;
}

void FreedMemoryReturn::trimmed(std::size_t freeBytes)
{
    m_lowest = freeBytes;
}
