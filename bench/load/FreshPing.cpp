/*
 * Times one fresh line-protocol client from the start of its connect, with Nagle off, through PING
 * 1 to a reply line that must begin with PONG.
 */
#include "FreshPing.h"

#include "Socket.h"
#include "Streams.h"

#include <stdexcept>

namespace kavro_load
{
double freshPingMilliseconds(const std::string& host, uint16_t port)
{
    const Clock::time_point start = Clock::now();
    Socket socket = Socket::connectTcp(host, port);
    socket.setNoDelay();
    socket.setReceiveTimeout(10);
    socket.sendAll("PING 1\n");
    LineReader reader(socket);
    const std::string reply = reader.readLine();
    // Only the first five characters are checked.
    if (reply.compare(0, 5, "PONG ") != 0)
        throw std::runtime_error("unexpected PING reply: " + reply);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}
} // namespace kavro_load
