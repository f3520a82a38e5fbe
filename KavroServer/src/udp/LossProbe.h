#pragma once

#include "app/PacketLossResult.h"

#include <cstddef>
#include <string>

// One packet-loss probe datagram, parsed. A probe is text that begins with
// "LOSS"; it is split at every single space into trimmed tokens (empty ones
// kept):
//   LOSS <guid>                      counted, no reply
//   LOSS <any> <seq> <guid>          counted, no reply
//   LOSS <any> <seq> <guid> <tag>... counted, reply echoing <tag>
// One or three tokens: neither counted nor answered.
struct LossProbe
{
    // Bytes of a datagram that are looked at.
    static constexpr size_t kMaxBytes = 1023;

    bool isProbe = false;    // begins with "LOSS"
    size_t tokens = 0;
    std::string guid;        // empty: nothing is counted
    int sequence = -1;       // -1 when absent or not a number
    bool wantsReply = false; // five or more tokens
    std::string echo;        // token 4, sent back unchanged

    // Parses the first min(length, kMaxBytes) bytes, up to the first NUL.
    static LossProbe parse(const char* data, size_t length);

    // "RECV <seq> <echo> [<received> <highest> <duplicates>]\n"
    std::string reply(const PacketLossResult& counts) const;
};
