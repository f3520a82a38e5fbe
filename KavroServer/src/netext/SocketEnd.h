#pragma once

#include <cstdint>

// What the kernel still holds of a TCP socket's sending side, asked when the
// server ends the connection: whether an ordinary close would leave bytes
// behind for a peer that may never take them.

// Bytes the socket has sent that the peer has not acknowledged yet, its FIN
// among them (SIOCOUTQ); 0 when the kernel cannot tell (not a TCP socket,
// already closed).
int64_t unacknowledgedBytes(int descriptor);

// True when the socket is set to be reset when it closes (a zero linger
// time, see resetOnClose()).
bool resetArmed(int descriptor);

// True once the connection is closed in the kernel: reset by the peer, or
// ended there.
bool tcpClosed(int descriptor);
