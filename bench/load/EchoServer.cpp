// The latency reference: a minimal TCP echo server, one thread per
// connection, blocking reads and writes, TCP_NODELAY.
#include "Commands.h"
#include "Report.h"
#include "Socket.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>

namespace kavro_load
{
namespace
{
void echoConnection(Socket connection)
{
    try
    {
        connection.setNoDelay();
        char buffer[16384];
        for (;;)
        {
            const std::size_t received = connection.receiveSome(buffer, sizeof buffer);
            if (received == 0)
                return;
            connection.sendAll(buffer, received);
        }
    }
    catch (const std::exception&)
    {
        // The client went away; nothing to report.
    }
}
} // namespace

int runEchoServer(const Options& options)
{
    const std::string host = options.text("host", "127.0.0.1");
    const uint16_t port = options.port("port");
    const double lifetime = options.number("max-seconds", 3600);
    Socket listener = Socket::listenTcp(host, port, 128);
    Report ready;
    ready.add("listening", static_cast<int64_t>(listener.localPort()));
    ready.print();

    // Bounded life: the bench stops it by its PID, and it ends by itself anyway.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(lifetime);
    while (std::chrono::steady_clock::now() < end)
    {
        pollfd waiting{listener.fd(), POLLIN, 0};
        const int ready_count = ::poll(&waiting, 1, 500);
        if (ready_count < 0 && errno != EINTR)
            throw std::runtime_error("poll failed");
        if (ready_count <= 0)
            continue;
        const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        std::thread(echoConnection, Socket(fd)).detach();
    }
    return 0;
}
} // namespace kavro_load
