// HTTP throughput over keep-alive connections: repeated GETs of a large body
// (counting body bytes) or repeated POSTs of a large body.
#include "ClientTls.h"
#include "Commands.h"
#include "DownloadLoops.h"
#include "HttpHead.h"
#include "Report.h"
#include "Socket.h"
#include "Streams.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <stdexcept>
#include <vector>

namespace kavro_load
{
namespace
{
// Base for one keep-alive connection driven by runStreams. Settings are held by reference and must
// outlive the stream. The filled buffer serves as receive space for downloads and as the payload
// for uploads.
class HttpStream : public Stream
{
public:
    explicit HttpStream(const HttpSettings& settings) : m_settings(settings), m_buffer(settings.buffer, 'x') {}

    void prepare() override { connect(); }

protected:
    // Replaces any previous socket; called from prepare and whenever a transfer finds the socket
    // closed.
    void connect() { m_socket = Socket::connectTcp(m_settings.host, m_settings.port); }

    // Reads a response head; body bytes that came with it stay in m_pending.
    // Returns false when the server closed before sending anything.
    bool readHead(ResponseHead& head)
    {
        std::string data;
        for (;;)
        {
            // The terminator is searched for before each receive, and the head passed to parseHead
            // keeps its last CRLF but not the empty line.
            const std::size_t end = data.find("\r\n\r\n");
            if (end != std::string::npos)
            {
                head = parseHead(data.substr(0, end + 2));
                // Body bytes read together with the head are overwritten on every call, so the
                // caller must consume them before reading the socket again.
                m_pending = data.substr(end + 4);
                return true;
            }
            // Checked before each receive, so data can pass the limit by up to one 16 KiB read
            // before this throws.
            if (data.size() > MAX_RESPONSE_HEAD)
                throw std::runtime_error("response head too long");
            char chunk[16384];
            const std::size_t received = m_socket.receiveSome(chunk, sizeof chunk);
            if (received == 0)
            {
                // An empty close lets callers tell a dropped idle keep-alive connection from a cut
                // answer.
                if (data.empty())
                    return false;
                throw std::runtime_error("connection closed inside a response head");
            }
            data.append(chunk, received);
        }
    }

    const HttpSettings& m_settings;
    Socket m_socket;
    std::vector<char> m_buffer;
    std::string m_pending;
};

class HttpDownloadStream : public HttpStream
{
public:
    using HttpStream::HttpStream;

    // Connects and asks for the head of the body once, so that the server
    // has taken the connection up before the window opens: the window then
    // measures connections that are being served, not connection set-up.
    void prepare() override
    {
        connect();
        m_socket.sendAll(httpRequest(m_settings, "HEAD"));
        ResponseHead head;
        if (!readHead(head) || head.status != 200)
            throw std::runtime_error("no answer to HEAD " + m_settings.path);
        // With the socket closed here, transfer reconnects before its first GET.
        if (head.close)
            m_socket.close();
    }

    // Repeats GET until the deadline and returns the body bytes received before it; connections
    // the server closes are reopened.
    int64_t transfer(Clock::time_point deadline) override
    {
        const std::string request = httpRequest(m_settings, "GET");
        int64_t counted = 0;
        // Counted over the whole window and never reset, so the fourth empty answer ends the
        // stream with an error.
        int emptyAnswers = 0;
        while (Clock::now() < deadline)
        {
            if (!m_socket.valid())
                connect();
            m_socket.sendAll(request);
            ResponseHead head;
            if (!readHead(head))
            {
                // A keep-alive connection the server had already given up.
                if (++emptyAnswers > 3)
                    throw std::runtime_error("server closes connections without answering");
                m_socket.close();
                continue;
            }
            // A body without Content-Length cannot be measured here, so it ends the stream.
            if (head.status != 200 || head.contentLength < 0)
                throw std::runtime_error("unexpected answer, status " + std::to_string(head.status));
            // For example, Content-Length 1,000,000 with 1,500 bytes already in m_pending leaves
            // 998,500 to read from the socket.
            int64_t remaining = head.contentLength - static_cast<int64_t>(m_pending.size());
            // Pending bytes are counted without a deadline check.
            counted += static_cast<int64_t>(m_pending.size());
            bool cut = false;
            while (remaining > 0)
            {
                // Never asks for more than this body, so the next response's head stays in the
                // socket for readHead.
                const std::size_t wanted = static_cast<std::size_t>(
                    std::min<int64_t>(remaining, static_cast<int64_t>(m_buffer.size())));
                const std::size_t received = m_socket.receiveSome(m_buffer.data(), wanted);
                if (received == 0)
                {
                    // The server may end a long body early (its time cap).
                    cut = true;
                    break;
                }
                // Tested after the receive, so the last read is not counted, and the socket is
                // left mid-body when the stream stops.
                if (Clock::now() >= deadline)
                    return counted;
                counted += static_cast<int64_t>(received);
                remaining -= static_cast<int64_t>(received);
            }
            // Closing invalidates the socket, so the next pass reconnects instead of reading the
            // rest of a cut body.
            if (cut || head.close)
                m_socket.close();
        }
        return counted;
    }
};

class HttpUploadStream : public HttpStream
{
public:
    using HttpStream::HttpStream;

    // POSTs a body of chunk bytes again and again and returns the bytes sent before the deadline.
    int64_t transfer(Clock::time_point deadline) override
    {
        const std::string request = "POST " + m_settings.path + " HTTP/1.1\r\nHost: " + m_settings.host +
                                    "\r\nUser-Agent: kavro-load\r\nContent-Type: application/octet-stream"
                                    "\r\nContent-Length: " +
                                    std::to_string(m_settings.chunk) + "\r\n\r\n";
        int64_t counted = 0;
        while (Clock::now() < deadline)
        {
            if (!m_socket.valid())
                connect();
            m_socket.sendAll(request);
            // Sent in pieces of the buffer size: a 1 GiB chunk with a 1 MiB buffer takes 1024
            // sendAll calls.
            int64_t remaining = m_settings.chunk;
            while (remaining > 0)
            {
                const std::size_t piece = static_cast<std::size_t>(
                    std::min<int64_t>(remaining, static_cast<int64_t>(m_buffer.size())));
                m_socket.sendAll(m_buffer.data(), piece);
                // As in downloads, the piece sent last is not counted and the request is left
                // unfinished.
                if (Clock::now() >= deadline)
                    return counted;
                counted += static_cast<int64_t>(piece);
                remaining -= static_cast<int64_t>(piece);
            }
            ResponseHead head;
            if (!readHead(head))
                throw std::runtime_error("server closed without answering the upload");
            if (head.status != 200)
                throw std::runtime_error("unexpected upload answer, status " + std::to_string(head.status));
            // The answer body is drained so that the next answer's head is read from its start;
            // without Content-Length nothing is drained.
            int64_t body = head.contentLength < 0 ? 0 : head.contentLength - static_cast<int64_t>(m_pending.size());
            while (body > 0)
            {
                // Reads at most 4096 bytes at a time into the front of the buffer.
                const std::size_t received = m_socket.receiveSome(
                    m_buffer.data(), static_cast<std::size_t>(std::min<int64_t>(body, 4096)));
                if (received == 0)
                    break;
                body -= static_cast<int64_t>(received);
            }
            if (head.close)
                m_socket.close();
        }
        return counted;
    }
};

// The first-byte times of a cold burst: quantiles over every connection
// (those that got nothing count as infinitely late) and how many got their
// first byte within a second of their connect.
void addFirstBytes(Report& report, const LoopTotals& totals)
{
    // In the sorted copy, connections that got nothing (infinity) come last, so any one of them
    // makes the reported max infinite.
    std::vector<double> seconds = totals.firstByteSeconds;
    std::sort(seconds.begin(), seconds.end());
    // A missing connection never counts as within a second, since infinity exceeds 1.0.
    const auto within = std::count_if(seconds.begin(), seconds.end(), [](double s) { return s <= 1.0; });
    const auto missing = std::count_if(seconds.begin(), seconds.end(), [](double s) { return std::isinf(s); });
    report.add("burst_ms", totals.burstSeconds * 1000.0);
    report.add("first_byte_ms_median", quantile(seconds, 0.5) * 1000.0);
    report.add("first_byte_ms_p99", quantile(seconds, 0.99) * 1000.0);
    report.add("first_byte_ms_max", seconds.empty() ? 0.0 : seconds.back() * 1000.0);
    report.add("first_byte_within_1s", static_cast<int64_t>(within));
    report.add("first_byte_missing", static_cast<int64_t>(missing));
}

// From this many download connections on, the epoll loops receive by default.
constexpr int MANY_CONNECTIONS = 64;

int runHttpTransfer(const Options& options, bool download)
{
    HttpSettings settings;
    settings.host = options.text("host", "127.0.0.1");
    settings.port = options.port("port");
    // Defaults: a download path naming size 1073741824, upload chunks of 2^30 bytes and a 1 MiB
    // buffer.
    settings.path = options.text("path", download ? "/download?size=1073741824" : "/upload");
    settings.chunk = options.integer("chunk", int64_t(1) << 30);
    settings.buffer = static_cast<std::size_t>(options.integer("buffer", 1 << 20));
    const int connections = static_cast<int>(options.integer("connections", 1));
    const double seconds = options.number("seconds", 10);
    // A zero buffer would leave download reads and upload pieces with no room, so it is refused
    // along with the rest.
    if (settings.port == 0 || connections < 1 || seconds <= 0 || settings.buffer == 0 || settings.chunk < 1)
        throw std::invalid_argument("need --port, --connections >= 1, --seconds > 0");

    // Many plain downloads, and every cold burst, are received by a few epoll
    // loops (DownloadLoops.h); --receivers 0 keeps a thread per connection.
    const bool loopsByDefault = connections >= MANY_CONNECTIONS || options.has("cold");
    // Half the hardware threads, at least one: 16 reported threads give 8 loops, and a report of 0
    // still gives 1.
    const int defaultReceivers =
        loopsByDefault ? std::max(1, static_cast<int>(std::thread::hardware_concurrency()) / 2) : 0;
    const int receivers = static_cast<int>(options.integer("receivers", defaultReceivers));
    // The loops take plain-TCP downloads only; uploads, TLS runs and --receivers 0 fall through to
    // the Stream group below.
    if (download && receivers > 0 && !clientTlsContext())
    {
        LoopSettings loops;
        loops.connections = connections;
        loops.threads = receivers;
        loops.seconds = seconds;
        loops.piece = static_cast<std::size_t>(options.integer("piece", 65536));
        loops.receiveBuffer = static_cast<int>(options.integer("receive-buffer", 131072));
        loops.cold = options.has("cold");
        if (loops.piece == 0)
            throw std::invalid_argument("--piece must be positive");
        const LoopTotals totals = runDownloadLoops(settings, loops);
        // Only a cold burst adds first-byte figures to the report.
        if (!loops.cold)
            return reportTransfer("http-download", "connections", connections, totals.streams);
        return reportTransfer("http-download", "connections", connections, totals.streams,
                              [&](Report& report) { addFirstBytes(report, totals); });
    }
    // Reached by uploads, TLS runs and --receivers 0, none of which can measure a cold burst.
    if (options.has("cold"))
        throw std::invalid_argument("--cold needs plain downloads received by the loops (--receivers > 0)");

    // One stream per connection, all sharing settings, which outlives runStreams here.
    std::vector<std::unique_ptr<Stream>> group;
    for (int i = 0; i < connections; ++i)
    {
        if (download)
            group.push_back(std::make_unique<HttpDownloadStream>(settings));
        else
            group.push_back(std::make_unique<HttpUploadStream>(settings));
    }
    return reportTransfer(download ? "http-download" : "http-upload", "connections", connections, runStreams(group, seconds));
}
} // namespace

int runHttpDownload(const Options& options)
{
    return runHttpTransfer(options, true);
}

int runHttpUpload(const Options& options)
{
    return runHttpTransfer(options, false);
}
} // namespace kavro_load
