// Many idle connections held open, then the time a fresh client needs for
// connect and one PING, and the server's resident memory per held
// connection. Each held connection is greeted once: a line-protocol session
// (HI, the default) or a kept-alive HTTP connection that has had one answer
// (--as http).
#include "Commands.h"
#include "FreshPing.h"
#include "HeldConnections.h"
#include "HttpHead.h"
#include "ProcStatus.h"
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
// One GET /hi on a kept-alive connection, read to the end of its answer.
void greetHttp(Socket& socket)
{
    socket.sendAll("GET /hi HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: kavro-load\r\n\r\n");
    std::string data;
    char buffer[4096];
    std::size_t headEnd = std::string::npos;
    int64_t length = -1;
    for (;;)
    {
        // The head is parsed only once, on the first pass that finds the empty line; later passes
        // only wait for body bytes.
        if (headEnd == std::string::npos)
        {
            headEnd = data.find("\r\n\r\n");
            if (headEnd != std::string::npos)
            {
                // The head is passed without its final CRLF, unlike in the transfer commands;
                // parseHead still reads the last header up to the end of the string.
                const ResponseHead head = parseHead(data.substr(0, headEnd));
                // A closing answer would leave nothing to hold, and a missing length would leave
                // no end to wait for.
                if (head.status != 200 || head.contentLength < 0 || head.close)
                    throw std::runtime_error("unexpected answer to GET /hi: " + data.substr(0, headEnd));
                length = head.contentLength;
            }
            else if (data.size() > MAX_RESPONSE_HEAD)
            {
                throw std::runtime_error("answer head too long");
            }
        }
        // With the empty line at 100, 110 bytes held and length 6, 110 − 100 − 4 = 6 ≥ 6 returns;
        // the test runs before each receive, so an answer complete in one read needs no further
        // read.
        if (headEnd != std::string::npos && static_cast<int64_t>(data.size() - headEnd - 4) >= length)
            return;
        const std::size_t n = socket.receiveSome(buffer, sizeof buffer);
        if (n == 0)
            throw std::runtime_error("connection closed before the answer to GET /hi");
        data.append(buffer, n);
    }
}
} // namespace

int runIdle(const Options& options)
{
    const std::string host = options.text("host", "127.0.0.1");
    const uint16_t port = options.port("port");
    const int64_t count = options.integer("count", 5000);
    const int64_t perSource = options.integer("per-source", 400);
    const int pid = static_cast<int>(options.integer("pid", 0));
    const int64_t fresh = options.integer("fresh", 5);
    const double settle = options.number("settle", 1.0);
    const double limit = options.number("max-seconds", 60);
    const std::string as = options.text("as", "line");
    if (as != "line" && as != "http")
        throw std::invalid_argument("--as takes line or http");
    if (port == 0 || count < 1 || perSource < 1 || fresh < 1 || count / perSource > 250)
        throw std::invalid_argument("need --port, --count >= 1, --per-source >= 1 (at most 250 source addresses)");
    raiseOpenFileLimit();

    // Without --pid the memory and thread readings stay −1 and the per-connection figure is left
    // out.
    const int64_t rssBefore = pid > 0 ? residentKiB(pid) : -1;
    const int64_t threadsBefore = pid > 0 ? threadCount(pid) : -1;
    const Clock::time_point start = Clock::now();
    const Clock::time_point giveUp = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
    // Several openers at once: each new connection costs the server a thread
    // start, and one opener alone would spend most of its time waiting.
    const int openers = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(options.integer("parallel", 16), count)));
    // held lives until runIdle returns, so every connection stays open through the settle, the
    // second reading and the fresh pings.
    const HeldConnections held =
        openHeld(host, port, count, perSource, openers, giveUp, [&](Socket& socket, int64_t i) {
            socket.setReceiveTimeout(10);
            if (as == "http")
                greetHttp(socket);
            else
                greetLine(socket, i);
        });
    // An opener's failure comes first; a fresh client's failure is reported only when the openers
    // had none.
    std::string error = held.error;
    const int64_t established = held.established;
    const double openSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The pause comes after the last connect and before the second memory and thread reading.
    std::this_thread::sleep_for(std::chrono::duration<double>(settle));
    const int64_t rssAfter = pid > 0 ? residentKiB(pid) : -1;
    const int64_t threadsAfter = pid > 0 ? threadCount(pid) : -1;

    std::vector<double> pings;
    try
    {
        // Pings run one after another, and the first failure skips the rest.
        for (int64_t i = 0; i < fresh; ++i)
            pings.push_back(freshPingMilliseconds(host, port));
    }
    catch (const std::exception& e)
    {
        if (error.empty())
            error = std::string("fresh client: ") + e.what();
    }
    std::sort(pings.begin(), pings.end());

    Report report;
    report.add("case", std::string("idle"));
    report.add("as", as);
    report.add("wanted", count);
    report.add("established", established);
    report.add("openers", static_cast<int64_t>(openers));
    report.add("open_seconds", openSeconds);
    report.add("rss_before_kib", rssBefore);
    report.add("rss_after_kib", rssAfter);
    report.add("threads_before", threadsBefore);
    report.add("threads_after", threadsAfter);
    // For example, 20,000 KiB before and 70,000 after with 5,000 held gives 10 KiB per connection;
    // only established connections are divided by.
    if (rssBefore >= 0 && rssAfter >= 0 && established > 0)
        report.add("kib_per_connection", static_cast<double>(rssAfter - rssBefore) / static_cast<double>(established));
    if (!pings.empty())
    {
        report.add("fresh_ping_ms_median", quantile(pings, 0.5));
        report.add("fresh_ping_ms_max", pings.back());
    }
    if (!error.empty())
        report.add("error", error);
    report.print();
    // Any opener or ping error exits 1, even though the report is printed.
    return error.empty() ? 0 : 1;
}
} // namespace kavro_load
