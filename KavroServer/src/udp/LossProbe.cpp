/*
 * Turns one UDP datagram into a LossProbe and formats the probe's reply. parse() clamps the
 * length, cuts the text at the first NUL, requires the "LOSS" prefix and reads the guid, sequence
 * and echo tag by token count.
 */
#include "udp/LossProbe.h"

#include <Poco/Format.h>
#include <Poco/NumberParser.h>
#include <Poco/StringTokenizer.h>

#include <cstring>

LossProbe LossProbe::parse(const char* data, size_t length)
{
    LossProbe probe;
    if (length > kMaxBytes)
        length = kMaxBytes;
    const void* nul = std::memchr(data, '\0', length);
    if (nul)
        length = static_cast<size_t>(static_cast<const char*>(nul) - data);

    const std::string text(data, length);
    // This is a prefix test, so "LOSSX ..." also counts as a probe. Text shorter than four bytes
    // fails it.
    if (text.compare(0, 4, "LOSS") != 0)
        return probe;
    probe.isProbe = true;

    const Poco::StringTokenizer tokens(text, " ", Poco::StringTokenizer::TOK_TRIM);
    probe.tokens = tokens.count();
    if (probe.tokens == 2)
    {
        probe.guid = tokens[1];
    }
    else if (probe.tokens >= 4)
    {
        int sequence = 0;
        // ',' is accepted as a thousands separator, so "1,000" gives 1000. Token 1 is never read.
        if (Poco::NumberParser::tryParse(tokens[2], sequence, ','))
            probe.sequence = sequence;
        probe.guid = tokens[3];
        if (probe.tokens >= 5)
        {
            probe.wantsReply = true;
            probe.echo = tokens[4];
        }
    }
    return probe;
}

std::string LossProbe::reply(const PacketLossResult& counts) const
{
    // For example, sequence 7, echo "a" and counts 5, 9, 1 give "RECV 7 a [5 9 1]\n".
    return Poco::format("RECV %?d %s [%?d %?d %?d]\n", sequence, echo, counts.received, counts.highestSequence,
                        counts.duplicates);
}
