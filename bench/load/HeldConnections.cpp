/*
 * Opens a crowd of connections from several threads and keeps them. Each opener thread takes every
 * openers-th index, connects, runs the caller's greeting and appends the socket to its own vector,
 * so no container is shared between threads. After the join, the sockets are counted and the error
 * of the lowest-numbered failed opener is kept.
 */
#include "HeldConnections.h"

#include "Guid.h"

#include <stdexcept>
#include <thread>

namespace kavro_load
{
HeldConnections openHeld(const std::string& host, uint16_t port, int64_t count, int64_t perSource, int openers,
                         Clock::time_point deadline, const std::function<void(Socket&, int64_t)>& greet)
{
    HeldConnections held;
    held.sockets.resize(static_cast<std::size_t>(openers));
    std::vector<std::string> errors(static_cast<std::size_t>(openers));
    std::vector<std::thread> threads;
    for (int t = 0; t < openers; ++t)
    {
        threads.emplace_back([&, t] {
            try
            {
                // With 3 openers, opener 1 handles indices 1, 4, 7 and so on; it stops at the
                // deadline or at its first exception.
                for (int64_t i = t; i < count && Clock::now() < deadline; i += openers)
                {
                    Socket socket = Socket::connectTcp(host, port, "127.0.0." + std::to_string(2 + i / perSource));
                    // A socket whose greeting throws is not stored among the held ones.
                    greet(socket, i);
                    held.sockets[static_cast<std::size_t>(t)].push_back(std::move(socket));
                }
            }
            catch (const std::exception& e)
            {
                errors[static_cast<std::size_t>(t)] = e.what();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < openers; ++t)
    {
        held.established += static_cast<int64_t>(held.sockets[static_cast<std::size_t>(t)].size());
        if (held.error.empty() && !errors[static_cast<std::size_t>(t)].empty())
            held.error = errors[static_cast<std::size_t>(t)];
    }
    return held;
}

void greetLine(Socket& socket, int64_t index)
{
    socket.setReceiveTimeout(10);
    socket.sendAll("HI " + randomGuid() + "\n");
    LineReader reader(socket);
    const std::string reply = reader.readLine();
    if (reply.compare(0, 6, "HELLO ") != 0)
        throw std::runtime_error("connection " + std::to_string(index) + ": unexpected reply: " + reply);
}
} // namespace kavro_load
