// Figures read from /proc about another process and the UDP stack.
#pragma once

#include <cstdint>

namespace kavro_load
{
// Resident set size in KiB of a process (VmRSS), -1 when unknown.
int64_t residentKiB(int pid);
// Number of threads of a process, -1 when unknown.
int64_t threadCount(int pid);
// Receive-buffer drops of the IPv4 UDP sockets bound to a local port.
int64_t udpSocketDrops(uint16_t port);
// The system-wide UDP receive-buffer error counter (Udp: RcvbufErrors).
int64_t udpReceiveBufferErrors();
} // namespace kavro_load
