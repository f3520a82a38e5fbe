// Round-trip latency of one-line requests on one connection: "PING n" to the
// server (answered "PONG ...") or to the echo reference (answered with itself).
#include "Commands.h"
#include "Report.h"
#include "Socket.h"
#include "Streams.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <vector>

namespace kavro_load
{
namespace
{
// Nearest-rank percentile: rank = ceil(fraction·n), clamped to 1..n, and the value at rank−1 is
// returned. With n=10000 and 0.99 the rank is 9900, giving index 9899. With n=1 every fraction
// returns the single value. An empty list gives NaN, which Report prints as null.
double percentile(const std::vector<double>& sorted, double fraction)
{
    if (sorted.empty())
        return NAN;
    const std::size_t rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    return sorted[std::min(sorted.size(), std::max<std::size_t>(rank, 1)) - 1];
}
} // namespace

int runPing(const Options& options)
{
    const std::string host = options.text("host", "127.0.0.1");
    const uint16_t port = options.port("port");
    const int64_t count = options.integer("count", 10000);
    const int64_t warmup = options.integer("warmup", 200);
    const bool echo = options.has("echo");
    if (port == 0 || count < 1 || warmup < 0)
        throw std::invalid_argument("need --port and --count >= 1");

    Socket socket = Socket::connectTcp(host, port);
    // Without this, the small request could wait in Nagle's algorithm and inflate the measured
    // round trip.
    socket.setNoDelay();
    // A reply missing for ten seconds makes the receive throw "recv: timed out" instead of
    // blocking forever.
    socket.setReceiveTimeout(10);
    LineReader reader(socket);
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(count));
    // Runs warmup+count round trips one after another. The warmup ones are timed but not recorded.
    for (int64_t i = 0; i < warmup + count; ++i)
    {
        const std::string request = "PING " + std::to_string(i) + "\n";
        // Each sample spans the send and the arrival of the full reply line.
        const Clock::time_point start = Clock::now();
        socket.sendAll(request);
        const std::string reply = reader.readLine();
        const Clock::time_point end = Clock::now();
        // In echo mode the reply plus its line feed must equal the request exactly; otherwise only
        // the "PONG " prefix is checked.
        if (echo ? reply + "\n" != request : reply.compare(0, 5, "PONG ") != 0)
            throw std::runtime_error("unexpected reply: " + reply);
        if (i >= warmup)
            micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::sort(micros.begin(), micros.end());
    Report report;
    report.add("case", std::string(echo ? "echo-ping" : "line-ping"));
    report.add("count", count);
    report.add("p50_us", percentile(micros, 0.50));
    report.add("p90_us", percentile(micros, 0.90));
    report.add("p99_us", percentile(micros, 0.99));
    // After sorting, the last value is the maximum, and count >= 1 keeps the list from being
    // empty.
    report.add("max_us", micros.back());
    report.add("mean_us", std::accumulate(micros.begin(), micros.end(), 0.0) / static_cast<double>(micros.size()));
    report.print();
    return 0;
}
} // namespace kavro_load
