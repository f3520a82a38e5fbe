// New TLS connections as fast as the server takes them: each of --parallel
// clients connects, completes a full handshake (no session is resumed) and
// closes, over and over for --seconds. Needs --tls. The connections come
// from several loopback source addresses, so that the client's ports and
// the server's per-address limits do not set the rate.
#include "Commands.h"
#include "ClientTls.h"
#include "Report.h"
#include "Socket.h"
#include "Streams.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kavro_load
{
int runHandshakes(const Options& options)
{
    const std::string host = options.text("host", "127.0.0.1");
    const uint16_t port = options.port("port");
    const int parallel = static_cast<int>(options.integer("parallel", 32));
    const double seconds = options.number("seconds", 10);
    if (port == 0 || parallel < 1 || parallel > 1000 || seconds <= 0 || !clientTlsContext())
        throw std::invalid_argument("need --port, --tls, --parallel 1..1000 and --seconds > 0");

    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::atomic<int64_t> done{0};
    std::vector<std::string> errors(static_cast<std::size_t>(parallel));
    std::vector<std::thread> clients;
    for (int t = 0; t < parallel; ++t)
    {
        clients.emplace_back([&, t] {
            const std::string source = "127.0.0." + std::to_string(2 + t % 200);
            try
            {
                while (Clock::now() < end)
                {
                    Socket socket = Socket::connectTcp(host, port, source); // the handshake is done here
                    done.fetch_add(1, std::memory_order_relaxed);
                }
            }
            catch (const std::exception& e)
            {
                errors[static_cast<std::size_t>(t)] = e.what();
            }
        });
    }
    for (auto& client : clients)
        client.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    Report report;
    report.add("case", std::string("handshakes"));
    report.add("handshakes", done.load());
    report.add("seconds", elapsed);
    report.add("handshakes_per_second", static_cast<double>(done.load()) / elapsed);
    for (const std::string& error : errors)
    {
        if (!error.empty())
        {
            report.add("error", error);
            break;
        }
    }
    report.print();
    const bool failed = std::any_of(errors.begin(), errors.end(), [](const std::string& e) { return !e.empty(); });
    return failed ? 1 : 0;
}
} // namespace kavro_load
