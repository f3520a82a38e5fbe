// The time a fresh client needs to connect and have one line-protocol PING
// answered.
#pragma once

#include <cstdint>
#include <string>

namespace kavro_load
{
// Milliseconds from the start of the connect to the PONG; throws on any
// other reply.
double freshPingMilliseconds(const std::string& host, uint16_t port);
} // namespace kavro_load
