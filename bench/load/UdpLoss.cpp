// Packet-loss probes at a fixed rate against a GUID opened over the line
// protocol; compares the server's count with what was sent and reports the
// kernel's receive-buffer drops beside it.
#include "Commands.h"
#include "Guid.h"
#include "ProcStatus.h"
#include "Report.h"
#include "Socket.h"
#include "Streams.h"

#include <cerrno>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <thread>

namespace kavro_load
{
namespace
{
int64_t countedProbes(Socket& socket, LineReader& reader)
{
    socket.sendAll("PLOSS\n");
    const std::string reply = reader.readLine();
    std::istringstream words(reply);
    std::string marker;
    int64_t received = -1;
    words >> marker >> received;
    if (marker != "PLOSS" || received < 0)
        throw std::runtime_error("unexpected PLOSS reply: " + reply);
    return received;
}
} // namespace

int runUdpLoss(const Options& options)
{
    const std::string host = options.text("host", "127.0.0.1");
    const uint16_t tcpPort = options.port("port");
    const uint16_t udpPort = options.port("udp-port");
    const double rate = options.number("rate", 50000);
    const double seconds = options.number("seconds", 5);
    if (tcpPort == 0 || udpPort == 0 || rate <= 0 || seconds <= 0)
        throw std::invalid_argument("need --port, --udp-port, --rate > 0, --seconds > 0");

    const std::string guid = randomGuid();
    Socket control = Socket::connectTcp(host, tcpPort);
    control.setReceiveTimeout(10);
    LineReader reader(control);
    control.sendAll("HI " + guid + "\n");
    if (reader.readLine().compare(0, 6, "HELLO ") != 0)
        throw std::runtime_error("HI was not answered with HELLO");
    control.sendAll("INITPLOSS\n");
    const std::string opened = reader.readLine();
    if (opened != "OK")
        throw std::runtime_error("INITPLOSS answered: " + opened);

    const int64_t dropsBefore = udpSocketDrops(udpPort);
    const int64_t bufferErrorsBefore = udpReceiveBufferErrors();
    Socket probes = Socket::connectUdp(host, udpPort);
    const int64_t total = static_cast<int64_t>(rate * seconds);
    int64_t sent = 0;
    int64_t sendErrors = 0;
    const Clock::time_point start = Clock::now();
    // Paced by the clock: at any moment the probes due so far are sent, then
    // the thread naps briefly; no bursts beyond what one nap leaves due.
    while (sent + sendErrors < total)
    {
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const int64_t due = std::min<int64_t>(total, static_cast<int64_t>(elapsed * rate) + 1);
        while (sent + sendErrors < due)
        {
            const std::string probe = "LOSS 0 " + std::to_string(sent + sendErrors) + " " + guid;
            if (::send(probes.fd(), probe.data(), probe.size(), 0) == static_cast<ssize_t>(probe.size()))
                ++sent;
            else
                ++sendErrors;
        }
        if (elapsed > seconds * 3 + 5)
            break; // safety bound on a starved sender
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const double sendSeconds = std::chrono::duration<double>(Clock::now() - start).count();

    // Let the server drain its socket: wait until the count stops moving.
    int64_t counted = countedProbes(control, reader);
    for (int i = 0; i < 30 && counted < sent; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int64_t again = countedProbes(control, reader);
        if (again == counted && i >= 2)
            break;
        counted = again;
    }
    const int64_t dropsAfter = udpSocketDrops(udpPort);
    const int64_t bufferErrorsAfter = udpReceiveBufferErrors();

    Report report;
    report.add("case", std::string("udp-loss"));
    report.add("rate", rate);
    report.add("send_seconds", sendSeconds);
    report.add("sent", sent);
    report.add("send_errors", sendErrors);
    report.add("counted", counted);
    report.add("ratio", sent > 0 ? static_cast<double>(counted) / static_cast<double>(sent) : 0.0);
    report.add("socket_drops", dropsAfter - dropsBefore);
    report.add("rcvbuf_errors", bufferErrorsAfter - bufferErrorsBefore);
    report.print();
    return 0;
}
} // namespace kavro_load
