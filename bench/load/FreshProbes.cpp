// Fresh clients at a steady pace: every interval a new connection asks
// GET /ping (and, with --line, another new connection asks the line-protocol
// PING), each timed from the start of its connect to the end of its answer.
// Run beside a crowd of downloads, it shows how long a newcomer waits while
// the server is busy feeding others.
#include "Commands.h"
#include "FreshPing.h"
#include "HttpHead.h"
#include "Report.h"
#include "Socket.h"
#include "Streams.h"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kavro_load
{
namespace
{
// Milliseconds from the start of the connect to the last byte of the answer
// to GET /ping; throws on anything but a 200 with its whole body.
double freshHttpPingMilliseconds(const HttpSettings& http)
{
    const Clock::time_point start = Clock::now();
    Socket socket = Socket::connectTcp(http.host, http.port);
    socket.setNoDelay();
    socket.setReceiveTimeout(10);
    socket.sendAll(httpRequest(http, "GET"));
    std::string received;
    char buffer[4096];
    for (;;)
    {
        const std::size_t n = socket.receiveSome(buffer, sizeof buffer);
        if (n == 0)
            throw std::runtime_error("connection closed before the whole answer to GET " + http.path);
        received.append(buffer, n);
        const std::size_t end = received.find("\r\n\r\n");
        if (end == std::string::npos)
        {
            if (received.size() > MAX_RESPONSE_HEAD)
                throw std::runtime_error("response head too long");
            continue;
        }
        const ResponseHead head = parseHead(received.substr(0, end + 2));
        if (head.status != 200 || head.contentLength < 0)
            throw std::runtime_error("unexpected answer to GET " + http.path + ", status " +
                                     std::to_string(head.status));
        if (static_cast<int64_t>(received.size() - end - 4) >= head.contentLength)
            break;
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(Report& out, const std::string& prefix, std::vector<double> values, int64_t failed)
{
    std::sort(values.begin(), values.end());
    out.add(prefix + "_count", static_cast<int64_t>(values.size()));
    out.add(prefix + "_failed", failed);
    if (values.empty())
        return;
    out.add(prefix + "_ms_p50", quantile(values, 0.50));
    out.add(prefix + "_ms_p99", quantile(values, 0.99));
    out.add(prefix + "_ms_max", values.back());
}
} // namespace

int runFreshProbes(const Options& options)
{
    HttpSettings http;
    http.host = options.text("host", "127.0.0.1");
    http.port = options.port("port");
    http.path = options.text("path", "/ping");
    const double interval = options.number("interval-ms", 250) / 1000.0;
    const double seconds = options.number("seconds", 10);
    const bool line = options.has("line");
    if (http.port == 0 || interval <= 0 || seconds <= 0)
        throw std::invalid_argument("need --port, --interval-ms > 0 and --seconds > 0");

    std::vector<double> httpTimes;
    std::vector<double> lineTimes;
    int64_t httpFailed = 0;
    int64_t lineFailed = 0;
    std::string lastError;
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // Probes leave on a fixed schedule, whatever the last one took.
    Clock::time_point next = start;
    while (next < end)
    {
        std::this_thread::sleep_until(next);
        try
        {
            httpTimes.push_back(freshHttpPingMilliseconds(http));
        }
        catch (const std::exception& e)
        {
            ++httpFailed;
            lastError = e.what();
        }
        if (line)
        {
            try
            {
                lineTimes.push_back(freshPingMilliseconds(http.host, http.port));
            }
            catch (const std::exception& e)
            {
                ++lineFailed;
                lastError = e.what();
            }
        }
        next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval));
        next = std::max(next, Clock::now());
    }
    Report out;
    out.add("case", std::string("fresh-probe"));
    report(out, "http", httpTimes, httpFailed);
    if (line)
        report(out, "line", lineTimes, lineFailed);
    if (!lastError.empty())
        out.add("last_error", lastError);
    out.print();
    return 0;
}
} // namespace kavro_load
