#pragma once

#include <array>
#include <cstdint>

// Packet-loss record of one client GUID: probes counted, duplicates among
// sequence numbers 0..511, and the highest sequence number seen.
struct PacketLossResult
{
    static constexpr int kMapBits = 512;

    uint32_t received = 0;
    uint32_t duplicates = 0;
    int32_t highestSequence = 0;
    std::array<uint64_t, kMapBits / 64> seen{};

    // Counts one probe carrying the given sequence number.
    void countProbe(int sequence);
    bool wasSeen(int sequence) const;
};
