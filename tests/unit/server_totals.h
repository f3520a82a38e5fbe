#pragma once

// The server's byte totals as a test sees them. A download's bytes are
// counted after they went out, so a client can hold them before the total
// moves: downloadedReaching waits (five seconds at most) for the total to
// reach the expected value and returns the total it then has.

#include "app/KavroServer.h"

#include <chrono>
#include <cstdint>
#include <thread>

namespace server_totals
{
inline uint64_t downloaded(KavroServer& server)
{
    return server.getTotalDownloadedBytes().total.load();
}

inline uint64_t uploaded(KavroServer& server)
{
    return server.getTotalUploadedBytes().total.load();
}

inline uint64_t downloadedReaching(KavroServer& server, uint64_t expected)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (downloaded(server) < expected && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return downloaded(server);
}
} // namespace server_totals
