// Download clients that read slowly or not at all: each connection asks for
// one long body and then reads at most its rate (a token bucket per
// connection, refilled every tick), or nothing with rate 0. They stand for
// the slow and stalled clients beside which the fast ones are measured. The
// body is an HTTP download, or with --protocol line or ws a DOWNLOAD of
// --size bytes in the line protocol or over a WebSocket (whose upgrade answer
// is read before the command is sent). With --tls the body's records are
// taken from the socket as they come, not decrypted: only their pace and
// count matter here.
#include "Commands.h"
#include "HttpHead.h"
#include "Report.h"
#include "Socket.h"
#include "Streams.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kavro_load
{
namespace
{
constexpr auto TICK = std::chrono::milliseconds(10);

struct DownloadRequest
{
    std::string upgrade; // sent first and answered before the request (ws)
    std::string request;
};

// The bytes one connection sends to ask for its download.
DownloadRequest downloadRequest(const Options& options, const HttpSettings& settings)
{
    const std::string protocol = options.text("protocol", "http");
    const std::string command = "DOWNLOAD " + std::to_string(options.integer("size", 1073741824));
    if (protocol == "http")
        return {"", httpRequest(settings, "GET")};
    if (protocol == "line")
        return {"", command + "\n"};
    if (protocol != "ws")
        throw std::invalid_argument("--protocol is http, line or ws");
    DownloadRequest ws;
    ws.upgrade = "GET /ws HTTP/1.1\r\nHost: " + settings.host +
                 "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nUser-Agent: kavro-load\r\n\r\n";
    // One masked text frame; a mask of zeros leaves the payload as it is.
    ws.request += static_cast<char>(0x81);
    ws.request += static_cast<char>(0x80 | command.size());
    ws.request.append(4, '\0');
    ws.request += command;
    return ws;
}

// Reads the upgrade's answer up to its blank line (a client sends no frame before it).
void awaitUpgrade(Socket& socket)
{
    std::string head;
    char byte = 0;
    while (head.size() < MAX_RESPONSE_HEAD && head.find("\r\n\r\n") == std::string::npos)
    {
        // Through TLS when the client speaks it: the answer must be read.
        if (socket.receiveSome(&byte, 1) == 0)
            throw std::runtime_error("the WebSocket upgrade was not answered");
        head += byte;
    }
    if (head.compare(0, 12, "HTTP/1.1 101") != 0)
        throw std::runtime_error("the WebSocket upgrade was refused: " + head.substr(0, head.find('\r')));
}
} // namespace

int runPacedDownloads(const Options& options)
{
    HttpSettings settings;
    settings.host = options.text("host", "127.0.0.1");
    settings.port = options.port("port");
    settings.path = options.text("path", "/download?size=1073741824");
    const int connections = static_cast<int>(options.integer("connections", 1));
    const double bitsPerSecond = options.number("rate", 0);
    const int receiveBuffer = static_cast<int>(options.integer("receive-buffer", 65536));
    const double seconds = options.number("seconds", 10);
    if (settings.port == 0 || connections < 1 || seconds <= 0 || bitsPerSecond < 0)
        throw std::invalid_argument("need --port, --connections >= 1, --seconds > 0, --rate >= 0");

    const DownloadRequest request = downloadRequest(options, settings);
    std::vector<Socket> sockets;
    sockets.reserve(static_cast<std::size_t>(connections));
    for (int i = 0; i < connections; ++i)
    {
        sockets.push_back(Socket::connectTcp(settings.host, settings.port, "", receiveBuffer));
        if (!request.upgrade.empty())
        {
            sockets.back().sendAll(request.upgrade);
            awaitUpgrade(sockets.back());
        }
        sockets.back().sendAll(request.request);
    }
    const int64_t perTick = static_cast<int64_t>(bitsPerSecond / 8 * std::chrono::duration<double>(TICK).count());
    std::vector<int64_t> tokens(sockets.size(), 0);
    std::vector<char> buffer(static_cast<std::size_t>(std::max<int64_t>(2 * perTick, 1)));
    int64_t received = 0;
    int64_t closed = 0;
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (Clock::time_point tick = start; tick < end; tick += TICK)
    {
        for (std::size_t i = 0; perTick > 0 && i < sockets.size(); ++i)
        {
            if (!sockets[i].valid())
                continue;
            // Unread tokens are not saved up beyond one more tick.
            tokens[i] = std::min(tokens[i] + perTick, 2 * perTick);
            const ssize_t n = ::recv(sockets[i].fd(), buffer.data(), static_cast<std::size_t>(tokens[i]), MSG_DONTWAIT);
            if (n > 0)
            {
                tokens[i] -= n;
                received += n;
            }
            else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            {
                sockets[i].close();
                ++closed;
            }
        }
        std::this_thread::sleep_until(tick + TICK);
    }
    const double window = std::chrono::duration<double>(Clock::now() - start).count();
    Report report;
    report.add("case", std::string("http-paced"));
    report.add("connections", static_cast<int64_t>(connections));
    report.add("bytes", received);
    report.add("seconds", window);
    report.add("bits_per_second", window > 0 ? static_cast<double>(received) * 8.0 / window : 0.0);
    report.add("closed_by_server", closed);
    report.print();
    return 0;
}
} // namespace kavro_load
