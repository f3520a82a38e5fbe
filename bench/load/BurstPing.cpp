// A burst of idle connections and a fresh client that keeps asking PING
// meanwhile: line-protocol sessions (each greeted with HI) and TLS handshakes
// that stop after the first bytes of their ClientHello, opened at once by
// several openers, while a prober connects afresh and asks one PING every
// --probe-ms from before the burst to the end of the window. Reports the
// probes' times (connect to PONG) and how many connections were held.
#include "Commands.h"
#include "FreshPing.h"
#include "HeldConnections.h"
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
// The start of a TLS ClientHello: a handshake record header that announces
// 512 bytes, and the first bytes of the message; the rest never comes.
const unsigned char STALLED_HELLO[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};
} // namespace

int runBurstPing(const Options& options)
{
    const std::string host = options.text("host", "127.0.0.1");
    const uint16_t port = options.port("port");
    const int64_t lines = options.integer("line", 2000);
    const int64_t stalled = options.integer("stalled-tls", 2000);
    const int64_t perSource = options.integer("per-source", 400);
    const int openers = static_cast<int>(std::max<int64_t>(1, options.integer("parallel", 16)));
    const double probeMs = options.number("probe-ms", 20);
    const double seconds = options.number("seconds", 6);
    const int64_t total = lines + stalled;
    if (port == 0 || lines < 0 || stalled < 0 || perSource < 1 || total / perSource > 250 || probeMs <= 0 ||
        seconds <= 0)
        throw std::invalid_argument("need --port, --line/--stalled-tls >= 0, --per-source >= 1 (at most 250 "
                                    "source addresses), --probe-ms > 0, --seconds > 0");
    raiseOpenFileLimit();

    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<double> pings;
    std::string probeError;
    std::thread prober([&] {
        const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(probeMs));
        Clock::time_point next = Clock::now();
        try
        {
            while (next < end)
            {
                pings.push_back(freshPingMilliseconds(host, port));
                next += step;
                std::this_thread::sleep_until(std::max(next, Clock::now()));
            }
        }
        catch (const std::exception& e)
        {
            probeError = e.what();
        }
    });

    // The burst starts a few probes in.
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(probeMs * 5));
    const Clock::time_point burstStart = Clock::now();
    // Line sessions and stalled handshakes alternate while both remain, so
    // that both arrive throughout the burst.
    const HeldConnections held =
        openHeld(host, port, total, perSource, openers, end, [&](Socket& socket, int64_t i) {
            if (i < 2 * std::min(lines, stalled) ? i % 2 == 0 : lines > stalled)
                greetLine(socket, i);
            else
                socket.sendAll(STALLED_HELLO, sizeof STALLED_HELLO);
        });
    const double burstSeconds = std::chrono::duration<double>(Clock::now() - burstStart).count();
    prober.join();

    std::string error = probeError.empty() ? held.error : "prober: " + probeError;
    std::sort(pings.begin(), pings.end());

    Report report;
    report.add("case", std::string("burst-ping"));
    report.add("wanted", total);
    report.add("established", held.established);
    report.add("burst_seconds", burstSeconds);
    report.add("probes", static_cast<int64_t>(pings.size()));
    if (!pings.empty())
    {
        report.add("ping_ms_median", quantile(pings, 0.5));
        report.add("ping_ms_p99", quantile(pings, 0.99));
        report.add("ping_ms_max", pings.back());
    }
    if (!error.empty())
        report.add("error", error);
    report.print();
    return error.empty() ? 0 : 1;
}
} // namespace kavro_load
