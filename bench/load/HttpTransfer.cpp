// HTTP throughput over keep-alive connections: repeated GETs of a large body
// (counting body bytes) or repeated POSTs of a large body.
#include "Commands.h"
#include "Report.h"
#include "Socket.h"
#include "Streams.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace kavro_load
{
namespace
{
struct HttpSettings
{
    std::string host;
    uint16_t port = 0;
    std::string path;
    int64_t chunk = 0;
    std::size_t buffer = 0;
};

struct ResponseHead
{
    int status = 0;
    int64_t contentLength = -1;
    bool close = false;
};

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

ResponseHead parseHead(const std::string& head)
{
    ResponseHead parsed;
    std::size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    if (statusLine.compare(0, 5, "HTTP/") != 0 || statusLine.size() < 12)
        throw std::runtime_error("bad status line: " + statusLine);
    parsed.status = std::stoi(statusLine.substr(9, 3));
    if (statusLine.compare(0, 8, "HTTP/1.0") == 0)
        parsed.close = true;
    while (lineEnd != std::string::npos && lineEnd + 2 < head.size())
    {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string name = lower(line.substr(0, colon));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        if (name == "content-length")
            parsed.contentLength = std::stoll(value);
        else if (name == "connection")
        {
            const std::string token = lower(value);
            if (token.find("close") != std::string::npos)
                parsed.close = true;
            else if (token.find("keep-alive") != std::string::npos)
                parsed.close = false;
        }
    }
    return parsed;
}

class HttpStream : public Stream
{
public:
    explicit HttpStream(const HttpSettings& settings) : m_settings(settings), m_buffer(settings.buffer, 'x') {}

    void prepare() override { connect(); }

protected:
    void connect() { m_socket = Socket::connectTcp(m_settings.host, m_settings.port); }

    // Reads a response head; body bytes that came with it stay in m_pending.
    // Returns false when the server closed before sending anything.
    bool readHead(ResponseHead& head)
    {
        std::string data;
        for (;;)
        {
            const std::size_t end = data.find("\r\n\r\n");
            if (end != std::string::npos)
            {
                head = parseHead(data.substr(0, end + 2));
                m_pending = data.substr(end + 4);
                return true;
            }
            if (data.size() > 65536)
                throw std::runtime_error("response head too long");
            char chunk[16384];
            const std::size_t received = m_socket.receiveSome(chunk, sizeof chunk);
            if (received == 0)
            {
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
        m_socket.sendAll("HEAD " + m_settings.path + " HTTP/1.1\r\nHost: " + m_settings.host +
                         "\r\nUser-Agent: kavro-load\r\nAccept: */*\r\n\r\n");
        ResponseHead head;
        if (!readHead(head) || head.status != 200)
            throw std::runtime_error("no answer to HEAD " + m_settings.path);
        if (head.close)
            m_socket.close();
    }

    int64_t transfer(Clock::time_point deadline) override
    {
        const std::string request = "GET " + m_settings.path + " HTTP/1.1\r\nHost: " + m_settings.host +
                                    "\r\nUser-Agent: kavro-load\r\nAccept: */*\r\n\r\n";
        int64_t counted = 0;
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
            if (head.status != 200 || head.contentLength < 0)
                throw std::runtime_error("unexpected answer, status " + std::to_string(head.status));
            int64_t remaining = head.contentLength - static_cast<int64_t>(m_pending.size());
            counted += static_cast<int64_t>(m_pending.size());
            bool cut = false;
            while (remaining > 0)
            {
                const std::size_t wanted = static_cast<std::size_t>(
                    std::min<int64_t>(remaining, static_cast<int64_t>(m_buffer.size())));
                const std::size_t received = m_socket.receiveSome(m_buffer.data(), wanted);
                if (received == 0)
                {
                    // The server may end a long body early (its time cap).
                    cut = true;
                    break;
                }
                if (Clock::now() >= deadline)
                    return counted;
                counted += static_cast<int64_t>(received);
                remaining -= static_cast<int64_t>(received);
            }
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
            int64_t remaining = m_settings.chunk;
            while (remaining > 0)
            {
                const std::size_t piece = static_cast<std::size_t>(
                    std::min<int64_t>(remaining, static_cast<int64_t>(m_buffer.size())));
                m_socket.sendAll(m_buffer.data(), piece);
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
            int64_t body = head.contentLength < 0 ? 0 : head.contentLength - static_cast<int64_t>(m_pending.size());
            while (body > 0)
            {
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

int runHttpTransfer(const Options& options, bool download)
{
    HttpSettings settings;
    settings.host = options.text("host", "127.0.0.1");
    settings.port = options.port("port");
    settings.path = options.text("path", download ? "/download?size=1073741824" : "/upload");
    settings.chunk = options.integer("chunk", int64_t(1) << 30);
    settings.buffer = static_cast<std::size_t>(options.integer("buffer", 1 << 20));
    const int connections = static_cast<int>(options.integer("connections", 1));
    const double seconds = options.number("seconds", 10);
    if (settings.port == 0 || connections < 1 || seconds <= 0 || settings.buffer == 0 || settings.chunk < 1)
        throw std::invalid_argument("need --port, --connections >= 1, --seconds > 0");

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
