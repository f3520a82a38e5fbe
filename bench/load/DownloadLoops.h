// Many keep-alive HTTP downloads received by a few threads: each thread runs
// an epoll loop over its share of the connections and reads one piece of a
// fixed size from every ready connection in turn. With a thread per
// connection the client's own scheduling decides which connection reads next,
// and so how evenly the connections seem to be served; here every connection
// with data waiting gets the same share of the client's attention.
#pragma once

#include "HttpHead.h"
#include "Streams.h"

#include <vector>

namespace kavro_load
{
struct LoopSettings
{
    int connections = 1;
    int threads = 1;
    std::size_t piece = 65536;
    // SO_RCVBUF of every connection; 0 leaves the kernel's automatic sizing.
    // Thousands of receive queues that grow to several MiB each push the
    // kernel's TCP memory into pressure, where it drops segments on loopback
    // and connections stall for retransmission time-outs.
    int receiveBuffer = 131072;
    double seconds = 10;
    // Longest wait for the first answers (HEAD) of all connections.
    double prepareSeconds = 120;
    // A cold burst: no HEAD first; the window opens, then every loop connects
    // its share and asks GET on each connection at once.
    bool cold = false;
};

struct LoopTotals
{
    StreamTotals streams;
    // Seconds from each connection's first connect to the first byte of its
    // first answer; infinity for a connection that got none in the window.
    std::vector<double> firstByteSeconds;
    // Seconds from the window's start to the last first connect (the burst).
    double burstSeconds = 0;
};

// Connects every connection and asks HEAD once (so that the server has taken
// each connection up before the window opens), then repeats GET on each
// until the window closes, counting body bytes received inside it. In the
// cold form the window opens before the connections are made.
// Connections the server closes are opened again. Plain TCP only.
LoopTotals runDownloadLoops(const HttpSettings& http, const LoopSettings& loops);
} // namespace kavro_load
