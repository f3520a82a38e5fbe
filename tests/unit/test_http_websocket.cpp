// The WebSocket command loop on a real application object, spoken to by the
// framework's WebSocket client: what a session reports to the shared server
// state (byte totals, unidentified tests), and the pure pieces it is built of.
#include "app/KavroServer.h"
#include "connection/KavroServerConnection.h"
#include "session/UploadStatsSeries.h"
#include "loopback_pair.h"
#include "netext/framing/WebSocketFrameWriter.h"
#include "server_totals.h"

#include <Poco/Buffer.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/WebSocket.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
const std::string GUID = "cccccccc-1111-2222-3333-444444444444";

class WebSocketSession : public ::testing::Test
{
protected:
    void SetUp() override { server->generateDownloadData(); }

    ~WebSocketSession() override
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    // A WebSocket client whose connection a KavroServerConnection serves on
    // its own thread until the session ends.
    std::unique_ptr<Poco::Net::WebSocket> open()
    {
        if (m_thread.joinable())
            m_thread.join();
        Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
        m_thread = std::thread([this, listener]() mutable {
            Poco::Net::StreamSocket accepted = listener.acceptConnection();
            accepted.setReceiveTimeout(Poco::Timespan(10, 0));
            const auto connection = KavroServerConnection::make(*server, accepted, "127.0.0.1", 4242,
                                                                boost::shared_ptr<ConnectionWrapper>());
            connection->run();
        });
        Poco::Net::HTTPClientSession session(listener.address().host().toString(), listener.address().port());
        Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, "/ws", Poco::Net::HTTPMessage::HTTP_1_1);
        request.set("User-Agent", "websocket-test");
        Poco::Net::HTTPResponse response;
        auto socket = std::make_unique<Poco::Net::WebSocket>(session, request, response);
        socket->setReceiveTimeout(Poco::Timespan(10, 0));
        return socket;
    }

    // One text frame out; the payload of the next frame in.
    static std::string ask(Poco::Net::WebSocket& socket, const std::string& text, int* flags = nullptr)
    {
        socket.sendFrame(text.data(), static_cast<int>(text.size()));
        Poco::Buffer<char> buffer(0);
        int received = 0;
        const int length = socket.receiveFrame(buffer, received);
        if (flags)
            *flags = received;
        return std::string(buffer.begin(), static_cast<std::size_t>(length));
    }

    uint64_t downloaded() const { return server_totals::downloaded(*server); }
    uint64_t downloadedReaching(uint64_t expected) const
    {
        return server_totals::downloadedReaching(*server, expected);
    }
    uint64_t uploaded() const { return server_totals::uploaded(*server); }

    std::unique_ptr<KavroServer> server = std::make_unique<KavroServer>();

private:
    std::thread m_thread;
};

TEST_F(WebSocketSession, FirstTransferOfAnAnonymousSessionCountsOneUnidentifiedTest)
{
    const int before = server->getTotalUnidentifiedTests();
    const uint64_t down = downloaded();
    {
        auto socket = open();
        int flags = 0;
        const std::string block = ask(*socket, "DOWNLOAD 1000", &flags);
        EXPECT_EQ(flags, 0x82);
        ASSERT_EQ(block.size(), 1000u);
        EXPECT_EQ(block, std::string(g_downloadBuffer, 1000));
        EXPECT_EQ(downloadedReaching(down + 1000), down + 1000);
        // A refused DOWNLOAD and a second one count no further test.
        EXPECT_EQ(ask(*socket, "DOWNLOAD 0"), "ERROR\n");
        EXPECT_EQ(ask(*socket, "DOWNLOAD 10").size(), 10u);
        EXPECT_EQ(server->getTotalUnidentifiedTests(), before + 1);
        socket->shutdown();
    }
    {
        // A session that names itself first is no unidentified test.
        auto socket = open();
        EXPECT_EQ(ask(*socket, "HI " + GUID).rfind("HELLO ", 0), 0u);
        EXPECT_EQ(ask(*socket, "DOWNLOAD 10").size(), 10u);
        EXPECT_EQ(server->getTotalUnidentifiedTests(), before + 1);
        socket->shutdown();
    }
    {
        // A refused DOWNLOAD is the first transfer too.
        auto socket = open();
        EXPECT_EQ(ask(*socket, "DOWNLOAD x"), "ERROR\n");
        EXPECT_EQ(server->getTotalUnidentifiedTests(), before + 2);
        socket->shutdown();
    }
    EXPECT_EQ(downloadedReaching(down + 1020), down + 1020);
}

TEST_F(WebSocketSession, UploadMessageOfThreeFragmentsCountsEveryByte)
{
    auto socket = open();
    const uint64_t up = uploaded();
    const std::string command = "UPLOAD 201";
    const std::string body(1000, 'u');
    socket->sendFrame(command.data(), static_cast<int>(command.size()), Poco::Net::WebSocket::FRAME_OP_BINARY);
    socket->sendFrame(body.data(), static_cast<int>(body.size()), Poco::Net::WebSocket::FRAME_OP_CONT);
    socket->sendFrame(body.data(), static_cast<int>(body.size()),
                      Poco::Net::WebSocket::FRAME_FLAG_FIN | Poco::Net::WebSocket::FRAME_OP_CONT);
    Poco::Buffer<char> buffer(0);
    int flags = 0;
    const int length = socket->receiveFrame(buffer, flags);
    const std::string answer(buffer.begin(), static_cast<std::size_t>(length));
    EXPECT_EQ(answer.rfind("OK 2010 ", 0), 0u) << answer;
    EXPECT_EQ(uploaded(), up + 2010);
    socket->shutdown();
}

// The connection's own end closes its socket, after the lifetime cap has
// been told that the connection ended; nothing of the upgrade may close it
// before (the descriptor's number could be given to a new connection while
// the cap still tracks it). The upgrade's HTTP session let go of it only
// once a WebSocket had been made, and closed it on every other way out.
TEST(WebSocketUpgradeEnd, TheConnectionsSocketStaysOpenUntilTheConnectionEnds)
{
    KavroServer server;
    const std::string handshake = "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    struct Case
    {
        const char* name;
        std::string head;
        std::string answer; // the start of what the client receives
    };
    const std::vector<Case> cases = {
        {"malformed version", "GET /ws HTTP/1.a\r\nUser-Agent: t\r\n" + handshake + "\r\n", "HTTP/1.1 400 "},
        {"version not served", "GET /ws HTTP/9.9\r\nUser-Agent: t\r\n" + handshake + "\r\n", "HTTP/1.1 505 "},
        {"bare line ends", "GET /ws HTTP/1.1\nUser-Agent: t\n\n", "HTTP/1.1 400 "},
        {"head not whole in time", "GET /ws HTTP/1.1\r\nUser-Agent: t\r\n", "HTTP/1.1 408 "},
        {"no handshake", "GET /ws HTTP/1.1\r\nUser-Agent: t\r\n\r\n", "HTTP/1.1 400 "},
        {"no user agent", "GET /ws HTTP/1.1\r\n" + handshake + "\r\n", ""},
        {"a session", "GET /ws HTTP/1.1\r\nUser-Agent: t\r\n" + handshake + "\r\n", "HTTP/1.1 101 "},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        LoopbackPair pair;
        // The head's time: a head not whole is late after a second.
        pair.server.setReceiveTimeout(Poco::Timespan(1, 0));
        pair.client.sendBytes(c.head.data(), static_cast<int>(c.head.size()));
        if (c.answer != "HTTP/1.1 408 ")
            pair.client.shutdownSend(); // a session then ends at its first read
        bool open = false;
        {
            const auto connection = KavroServerConnection::make(server, pair.server, "127.0.0.1", 4242,
                                                                boost::shared_ptr<ConnectionWrapper>());
            connection->run();
            open = pair.server.impl()->sockfd() != POCO_INVALID_SOCKET;
        }
        EXPECT_TRUE(open) << "closed before the connection ended";
        pair.server.close();
        std::string received;
        char buffer[4096];
        for (int n = 0; received.size() < 65536 && (n = pair.client.receiveBytes(buffer, sizeof buffer)) > 0;)
            received.append(buffer, static_cast<std::size_t>(n));
        EXPECT_EQ(received.substr(0, c.answer.size()), c.answer);
    }
}

TEST(WebSocketFrameHeader, LengthTakesItsShortestForm)
{
    struct Case
    {
        int flags;
        uint64_t length;
        std::vector<unsigned char> head;
    };
    const std::vector<Case> cases = {
        {0x81, 0, {0x81, 0x00}},
        {0x82, 125, {0x82, 125}},
        {0x02, 126, {0x02, 126, 0x00, 126}},
        {0x00, 65535, {0x00, 126, 0xFF, 0xFF}},
        {0x80, 65536, {0x80, 127, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00}},
        {0x82, 2097152, {0x82, 127, 0, 0, 0, 0, 0, 0x20, 0x00, 0x00}},
        {0x82, 0x0102030405060708ULL, {0x82, 127, 1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const Case& c : cases)
    {
        unsigned char head[WebSocketFrameWriter::MAX_HEADER_LENGTH] = {};
        const std::size_t size = WebSocketFrameWriter::encodeHeader(c.flags, c.length, head);
        EXPECT_EQ(std::vector<unsigned char>(head, head + size), c.head) << "length " << c.length;
    }
}

TEST(UploadStatsCommand, FormsDefaultsAndRefusals)
{
    struct Case
    {
        const char* command;
        bool secondsForm;
        bool accepted;
        int64_t durationMs;
        int64_t periodMs;
        int index;
    };
    const std::vector<Case> cases = {
        {"UPLOAD_STATS 5 200", true, true, 5000, 200, 0},
        {"UPLOAD_STATS 5 200", false, true, 5, 200, 0},
        {"UPLOAD_STATS 30 50 3", true, true, 30000, 50, 3},
        // 999 s is beyond the longest series the recorder runs.
        {"UPLOAD_STATS 999 50 3", true, true, 300000, 50, 3},
        {"UPLOAD_STATS 1000 50 3", true, true, 1000, 50, 3},
        {"UPLOAD_STATS 2000 x -4", false, true, 2000, 100, 0},
        {"UPLOAD_STATS 2000 50 y", false, true, 2000, 50, 0},
        {"UPLOAD_STATS -7 50", true, true, 0, 50, 0},
        {"UPLOAD_STATS 2000", false, false, 0, 0, 0},
        {"UPLOAD_STATS x 50", false, false, 0, 0, 0},
        {"UPLOAD_STATS  2000 50", false, false, 0, 0, 0},
    };
    for (const Case& c : cases)
    {
        UploadStatsRequest request;
        const bool accepted = parseUploadStatsCommand(Poco::StringTokenizer(c.command, " "), c.secondsForm, request);
        EXPECT_EQ(accepted, c.accepted) << c.command;
        if (!accepted)
            continue;
        EXPECT_EQ(request.testDuration.totalMilliseconds(), c.durationMs) << c.command;
        EXPECT_EQ(request.updatePeriod.totalMilliseconds(), c.periodMs) << c.command;
        EXPECT_EQ(request.index, c.index) << c.command;
    }
}
} // namespace
