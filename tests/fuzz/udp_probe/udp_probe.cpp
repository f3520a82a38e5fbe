// One datagram of the UDP port: the packet-loss probe parser and its reply.
#include "app/PacketLossResult.h"
#include "udp/LossProbe.h"

#include <cstdint>
#include <cstdlib>
#include <string>

// Parses one datagram as a loss probe and aborts when a non-probe still carries tokens, a guid or
// a reply request, when a probe's guid or echo exceeds kMaxBytes, or when a requested reply lacks
// the "RECV " prefix or final newline.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const LossProbe probe = LossProbe::parse(reinterpret_cast<const char*>(data), size);
    if (!probe.isProbe)
    {
        if (probe.tokens != 0 || !probe.guid.empty() || probe.wantsReply)
            std::abort();
        return 0;
    }
    if (probe.guid.size() > LossProbe::kMaxBytes || probe.echo.size() > LossProbe::kMaxBytes)
        std::abort();
    if (probe.wantsReply)
    {
        PacketLossResult counts;
        if (probe.sequence >= 0)
            counts.countProbe(probe.sequence);
        const std::string reply = probe.reply(counts);
        // A reply shorter than five bytes fails the prefix test first, so back() only runs on
        // non-empty text.
        if (reply.compare(0, 5, "RECV ") != 0 || reply.back() != '\n')
            std::abort();
    }
    return 0;
}
