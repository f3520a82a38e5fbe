// Many connections opened by several openers at once and held open, each
// greeted once; what the idle and burst commands share.
#pragma once

#include "Socket.h"
#include "Streams.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kavro_load
{
struct HeldConnections
{
    std::vector<std::vector<Socket>> sockets; // by opener
    int64_t established = 0;
    std::string error; // the first opener's failure, if any
};

// Opens count connections to host:port with the given number of openers,
// until the deadline. Connection i comes from loopback address
// 127.0.0.(2 + i / perSource), so that the server's per-address limit does
// not refuse the crowd, and is greeted by greet(socket, i), which throws
// when the answer is wrong.
HeldConnections openHeld(const std::string& host, uint16_t port, int64_t count, int64_t perSource, int openers,
                         Clock::time_point deadline, const std::function<void(Socket&, int64_t)>& greet);

// HI with a fresh GUID, answered with HELLO.
void greetLine(Socket& socket, int64_t index);
} // namespace kavro_load
