/*
 * Counts every probe, flags repeats only among sequences inside the 512-bit map, and tracks the
 * largest sequence seen.
 */
#include "app/PacketLossResult.h"

void PacketLossResult::countProbe(int sequence)
{
    ++received;
    if (sequence >= 0 && sequence < kMapBits)
    {
        // Example: sequence 70 falls in word 1 as bit 6.
        uint64_t& word = seen[static_cast<std::size_t>(sequence) / 64];
        const uint64_t bit = uint64_t{1} << (sequence % 64);
        if (word & bit)
            ++duplicates;
        else
            word |= bit;
    }
    // Sequences outside the map still count as received and can raise highestSequence; a negative
    // one never does, since it starts at 0.
    if (sequence > highestSequence)
        highestSequence = sequence;
}

bool PacketLossResult::wasSeen(int sequence) const
{
    if (sequence < 0 || sequence >= kMapBits)
        return false;
    return (seen[static_cast<std::size_t>(sequence) / 64] >> (sequence % 64)) & 1U;
}
