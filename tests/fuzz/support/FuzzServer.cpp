/*
 * Runs the server's test-port connection handling in process for the fuzz targets, sharing one
 * lazily made KavroServer and one static loopback listener across calls. runServerConnection
 * connects a client, sends the whole input and shuts the client's sending side. It then runs the
 * server connection on the calling thread while a second thread drains the replies through
 * readReplies. holdsUploadStatsCommand lets targets skip inputs whose command series would wait in
 * real time.
 */
#include "FuzzServer.h"

#include "app/KavroServer.h"
#include "connection/KavroServerConnection.h"

#include <Poco/Logger.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <memory>
#include <thread>

namespace
{
std::unique_ptr<KavroServer> makeServer()
{
    // Loggers made while the server is constructed take the root's level, so they start silenced
    // too.
    Poco::Logger::root().setLevel(0);
    auto server = std::make_unique<KavroServer>();
    // Level 0 turns every logger off, those made so far included.
    Poco::Logger::setLevel("", 0);
    server->generateDownloadData();
    return server;
}

Poco::Net::ServerSocket& listener()
{
    // Port 0 lets the system choose a free port. Each call accepts the connection it has just
    // opened, so one listener serves calls one after another.
    static Poco::Net::ServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", 0));
    return socket;
}

// Reads the replies up to the limit (see readReplies), then closes; keeps
// them in kept when it is given.
std::size_t drain(Poco::Net::StreamSocket client, std::size_t limit, std::string* kept)
{
    const std::size_t total = readReplies(client, limit, [&client, kept](char* buffer, int length) {
        const int n = client.receiveBytes(buffer, length);
        if (kept && n > 0)
            kept->append(buffer, static_cast<std::size_t>(n));
        return n;
    });
    client.close();
    return total;
}
} // namespace

KavroServer& fuzzServer()
{
    static std::unique_ptr<KavroServer> server = makeServer();
    return *server;
}

std::size_t runServerConnection(const std::string& clientBytes, std::size_t replyLimit, std::string* replies)
{
    KavroServer& server = fuzzServer();
    Poco::Net::StreamSocket client;
    client.connect(listener().address());
    // The client's connect completes through the listen backlog, so accepting afterwards on the
    // same thread does not block.
    Poco::Net::StreamSocket accepted = listener().acceptConnection();
    const Poco::Timespan timeout(5, 0);
    client.setReceiveTimeout(timeout);
    accepted.setReceiveTimeout(timeout);
    accepted.setSendTimeout(timeout);

    // The input is small next to the loopback buffers: it is all sent before
    // the server reads a byte.
    sendAll(client, clientBytes);
    // Without this the server would wait out its receive time-out after the input instead of
    // reading end of stream.
    client.shutdownSend();

    std::size_t replyBytes = 0;
    // Replies are drained on their own thread so that the server's sends cannot stall on a full
    // buffer while the connection runs here; replyBytes is read only after the join.
    std::thread reader([&replyBytes, client, replyLimit, replies] { replyBytes = drain(client, replyLimit, replies); });
    {
        const auto connection =
            KavroServerConnection::make(server, accepted, "127.0.0.1", 4242, boost::shared_ptr<ConnectionWrapper>());
        connection->run();
    }
    // Closing the server side after the connection has ended gives the reader end of stream, so
    // the join returns.
    accepted.close();
    reader.join();
    return replyBytes;
}

void sendAll(Poco::Net::StreamSocket& client, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size())
    {
        const int n = client.sendBytes(bytes.data() + sent, static_cast<int>(bytes.size() - sent));
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
}

std::size_t readReplies(Poco::Net::StreamSocket& client, std::size_t replyLimit,
                        const std::function<int(char* buffer, int length)>& receive)
{
    std::size_t total = 0;
    char buffer[16384];
    try
    {
        for (;;)
        {
            const int n = receive(buffer, sizeof buffer);
            if (n <= 0)
                break;
            total += static_cast<std::size_t>(n);
            if (total >= replyLimit)
            {
                // Linger on with a zero time makes close send a reset, so a server still sending
                // fails at once.
                client.setLinger(true, 0);
                break;
            }
        }
    }
    catch (const Poco::Exception&)
    {
        // A reset or a timeout ends the reading just as well.
    }
    return total;
}

bool holdsUploadStatsCommand(const std::string& text)
{
    static const std::string word = "UPLOAD_STATS";
    if (text.size() < word.size())
        return false;
    // The loop bound keeps text[at + 6] in range. At each position the first letter fixes the
    // shift: in "VQMPBE_TUBUT", 'V' gives shift 1, and every letter of the word rotated by 1 then
    // matches.
    for (std::size_t at = 0; at + word.size() <= text.size(); ++at)
    {
        if (text[at + 6] != '_')
            continue;
        const char first = text[at];
        if (first < 'A' || first > 'Z')
            continue;
        const int shift = (first - 'U' + 26) % 26;
        bool same = true;
        for (std::size_t i = 0; same && i < word.size(); ++i)
        {
            const char expected =
                word[i] == '_' ? '_' : static_cast<char>('A' + (word[i] - 'A' + shift) % 26);
            same = text[at + i] == expected;
        }
        if (same)
            return true;
    }
    return false;
}
