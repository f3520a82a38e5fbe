// Line-protocol throughput: "DOWNLOAD n" and "UPLOAD n" repeated on each
// stream until the window closes.
#include "Commands.h"
#include "Guid.h"
#include "Report.h"
#include "Socket.h"
#include "Streams.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace kavro_load
{
namespace
{
// Settings for one run, filled once by runLineTransfer and held by reference in every stream, so
// it must outlive the streams; here it does, since the group is declared after it in the same
// function.
struct LineSettings
{
    std::string host;
    uint16_t port = 0;
    // Bytes per exchange. A DOWNLOAD answer is read as exactly this many bytes ending in a line
    // feed. For UPLOAD the command line counts toward it.
    int64_t chunk = 0;
    // Size of the scratch buffer, which caps the bytes handed to one receive or send call; it must
    // be nonzero.
    std::size_t buffer = 0;
    // False with --anonymous, and then prepare skips the HI/HELLO exchange.
    bool greet = true;
};

class LineStream : public Stream
{
public:
    // The buffer is the upload payload, all 'x' bytes, and the receive area for downloads.
    explicit LineStream(const LineSettings& settings) : m_settings(settings), m_buffer(settings.buffer, 'x') {}

    void prepare() override
    {
        m_socket = Socket::connectTcp(m_settings.host, m_settings.port);
        if (!m_settings.greet)
            return;
        // The reader below is local, so it relies on the server sending nothing after its HELLO
        // line before the first command.
        m_socket.sendAll("HI " + randomGuid() + "\n");
        LineReader reader(m_socket);
        const std::string reply = reader.readLine();
        // A reply shorter than six bytes compares unequal, so it is rejected too.
        if (reply.compare(0, 6, "HELLO ") != 0)
            throw std::runtime_error("unexpected greeting reply: " + reply);
    }

protected:
    const LineSettings& m_settings;
    Socket m_socket;
    std::vector<char> m_buffer;
};

class DownloadStream : public LineStream
{
public:
    using LineStream::LineStream;

    // Repeats the command and reads its whole answer until the deadline, and returns the bytes
    // counted for this stream.
    int64_t transfer(Clock::time_point deadline) override
    {
        int64_t counted = 0;
        for (;;)
        {
            m_socket.sendAll("DOWNLOAD " + std::to_string(m_settings.chunk) + "\n");
            int64_t remaining = m_settings.chunk;
            char last = 0;
            while (remaining > 0)
            {
                // For example, chunk 2^30 with a 2^20 buffer asks for at most 1 MiB per call, so
                // one answer takes 1024 or more calls.
                const std::size_t wanted = static_cast<std::size_t>(
                    std::min<int64_t>(remaining, static_cast<int64_t>(m_buffer.size())));
                const std::size_t received = m_socket.receiveSome(m_buffer.data(), wanted);
                if (received == 0)
                    throw std::runtime_error("server closed during DOWNLOAD");
                // Bytes from the receive that crosses the deadline are not counted. The answer is
                // left unfinished, since the run is over.
                if (Clock::now() >= deadline)
                    return counted;
                counted += static_cast<int64_t>(received);
                remaining -= static_cast<int64_t>(received);
                // Holds the final byte of each receive, so after the loop it is the answer's last
                // byte.
                last = m_buffer[received - 1];
            }
            // A complete answer ends with its line feed; anything else means
            // the byte count and the stream went out of step.
            if (last != '\n')
                throw std::runtime_error("DOWNLOAD answer did not end with a line feed");
        }
    }
};

class UploadStream : public LineStream
{
public:
    using LineStream::LineStream;

    // Sends a command line plus payload that together total chunk bytes, then waits for its "OK"
    // line before sending the next.
    int64_t transfer(Clock::time_point deadline) override
    {
        int64_t counted = 0;
        // Kept across iterations so any bytes buffered past one reply serve the next.
        LineReader reader(m_socket);
        for (;;)
        {
            const std::string line = "UPLOAD " + std::to_string(m_settings.chunk) + "\n";
            m_socket.sendAll(line);
            counted += static_cast<int64_t>(line.size());
            // For example, chunk 1048576 gives the line "UPLOAD 1048576\n" of 15 bytes, so 1048561
            // payload bytes follow.
            int64_t remaining = m_settings.chunk - static_cast<int64_t>(line.size());
            while (remaining > 0)
            {
                const std::size_t piece = static_cast<std::size_t>(
                    std::min<int64_t>(remaining, static_cast<int64_t>(m_buffer.size())));
                m_socket.sendAll(m_buffer.data(), piece);
                // The piece that crosses the deadline is sent but not counted, and its reply is
                // not awaited.
                if (Clock::now() >= deadline)
                    return counted;
                counted += static_cast<int64_t>(piece);
                remaining -= static_cast<int64_t>(piece);
            }
            const std::string reply = reader.readLine();
            // The trailing space makes the number match exactly: "OK 64 …" passes for chunk 64,
            // while "OK 640 …" does not.
            const std::string expected = "OK " + std::to_string(m_settings.chunk) + " ";
            if (reply.compare(0, expected.size(), expected) != 0)
                throw std::runtime_error("unexpected UPLOAD reply: " + reply);
        }
    }
};

// Defaults are a 1 GiB chunk, a 1 MiB buffer, one stream and ten seconds.
int runLineTransfer(const Options& options, bool download)
{
    LineSettings settings;
    settings.host = options.text("host", "127.0.0.1");
    settings.port = options.port("port");
    settings.chunk = options.integer("chunk", int64_t(1) << 30);
    settings.buffer = static_cast<std::size_t>(options.integer("buffer", 1 << 20));
    settings.greet = !options.has("anonymous");
    const int streams = static_cast<int>(options.integer("streams", 1));
    const double seconds = options.number("seconds", 10);
    // The longest command line is 27 bytes, so a chunk of at least 64 always leaves a nonempty
    // upload payload after it.
    if (settings.port == 0 || streams < 1 || seconds <= 0 || settings.buffer == 0 || settings.chunk < 64)
        throw std::invalid_argument("need --port, --streams >= 1, --seconds > 0, --chunk >= 64");

    // All streams are of one kind and share the single settings object.
    std::vector<std::unique_ptr<Stream>> group;
    for (int i = 0; i < streams; ++i)
    {
        if (download)
            group.push_back(std::make_unique<DownloadStream>(settings));
        else
            group.push_back(std::make_unique<UploadStream>(settings));
    }
    return reportTransfer(download ? "line-download" : "line-upload", "streams", streams, runStreams(group, seconds));
}
} // namespace

int runLineDownload(const Options& options)
{
    return runLineTransfer(options, true);
}

int runLineUpload(const Options& options)
{
    return runLineTransfer(options, false);
}
} // namespace kavro_load
