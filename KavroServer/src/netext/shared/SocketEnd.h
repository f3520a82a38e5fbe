#pragma once

#include <cstdint>

// How a TCP socket's connection ends, as the kernel sees it: whether the
// peer has closed its side, and whether an ordinary close by the server
// would leave bytes behind for a peer that may never take them.

// True once the peer has shut down its side, or the socket has failed (a
// failed look counts as failed): no more bytes will come.
bool peerClosed(int descriptor);

// Bytes the socket has sent that the peer has not acknowledged yet, its FIN
// among them (SIOCOUTQ); 0 when the kernel cannot tell (not a TCP socket,
// already closed).
int64_t unacknowledgedBytes(int descriptor);

// Sets the socket to be reset when it closes: what it still queues is
// dropped at once, rather than held for a peer that does not read.
void resetOnClose(int descriptor);

// Resets the connection now, without closing the descriptor: what it still
// queues is dropped at once and the peer gets a reset (a connect() with
// AF_UNSPEC, which ends a TCP connection in the kernel). For a descriptor
// another thread still watches and uses: it then finds the connection
// closed (tcpClosed()), and closing it later sends nothing more.
void resetNow(int descriptor);

// True when the socket is set to be reset when it closes (a zero linger
// time, see resetOnClose()).
bool resetArmed(int descriptor);

// True once the connection is closed in the kernel: reset by the peer, or
// ended there.
bool tcpClosed(int descriptor);
