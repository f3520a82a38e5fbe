// The HTTP server connection with raw body operations, over a loopback
// socket pair: header sending, raw writes and reads, keep-alive, and
// pipelined requests that arrive in the same segment as a body.
#include "http_loopback.h"

#include "netext/BlockFile.h"
#include "netext/BulkSendScope.h"
#include "netext/KavroHTTPServerRequest.h"
#include "netext/KavroHTTPServerResponse.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <future>
#include <string>
#include <thread>
#include <vector>

using http_test::hasHeaderLine;
using http_test::LoopbackConnection;

namespace
{
using Handler = std::function<void(KavroHTTPServerRequest&, KavroHTTPServerResponse&)>;

class FunctionHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit FunctionHandler(Handler handler) : m_handler(std::move(handler)) {}
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
    {
        m_handler(dynamic_cast<KavroHTTPServerRequest&>(request), dynamic_cast<KavroHTTPServerResponse&>(response));
    }

private:
    Handler m_handler;
};

class FunctionFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    explicit FunctionFactory(Handler handler) : m_handler(std::move(handler)) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        return new FunctionHandler(m_handler);
    }

private:
    Handler m_handler;
};

Poco::Net::HTTPRequestHandlerFactory::Ptr factoryOf(Handler handler)
{
    return new FunctionFactory(std::move(handler));
}

} // namespace

TEST(HttpConnection, SendRawPutsExactlyTheHeaderOnTheWire)
{
    std::promise<void> headerRead;
    std::shared_future<void> headerReadFuture = headerRead.get_future().share();
    std::promise<std::pair<int, int>> syncResults;
    int calls = 0;
    LoopbackConnection connection(factoryOf([&](KavroHTTPServerRequest&, KavroHTTPServerResponse& response) {
        const bool first = ++calls == 1;
        response.setChunkedTransferEncoding(true); // sendRaw turns it off
        response.setContentLength64(5);
        KavroHTTPHeaderOutputStream& header = response.sendRaw();
        const bool sentAfterRaw = response.sent();
        const int firstSync = header.sync();
        const int secondSync = header.sync(); // nothing buffered any more
        if (first)
            syncResults.set_value({sentAfterRaw ? firstSync : -100, secondSync});
        headerReadFuture.wait();
        EXPECT_EQ(response.writeBytes("ab", 2), 2);
        EXPECT_EQ(response.writeBytes("cde", 3), 3);
    }));
    connection.sendText("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string header = connection.readHeader();
    EXPECT_EQ(header.compare(0, 17, "HTTP/1.1 200 OK\r\n"), 0) << header;
    EXPECT_TRUE(hasHeaderLine(header, "Content-Length: 5")) << header;
    EXPECT_EQ(header.find("Transfer-Encoding"), std::string::npos) << header;
    EXPECT_TRUE(connection.nothingWaiting()); // no body byte before the handler writes one
    const auto results = syncResults.get_future().get();
    EXPECT_EQ(results.first, 0);
    EXPECT_EQ(results.second, 0);
    headerRead.set_value();
    EXPECT_EQ(connection.readExact(5), "abcde");

    // Keep-alive: the connection answers the next request.
    connection.sendText("GET /y HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(hasHeaderLine(connection.readHeader(), "Content-Length: 5"));
    EXPECT_EQ(connection.readExact(5), "abcde");
}

TEST(HttpConnection, ReadBytesReturnsBufferedBytesFirstAndZeroWhenThePeerCloses)
{
    std::promise<std::vector<int>> reads;
    std::future<std::vector<int>> readsFuture = reads.get_future();
    LoopbackConnection connection(factoryOf([&](KavroHTTPServerRequest& request, KavroHTTPServerResponse& response) {
        std::vector<int> results;
        char buffer[100];
        // The 10 body bytes came with the header: one call returns just them,
        // although more were asked for.
        results.push_back(request.readBytes(buffer, 100));
        // Then one receive: the peer has shut down its sending side.
        results.push_back(request.readBytes(buffer, 100));
        reads.set_value(results);
        response.setContentLength(2);
        response.send() << "ok";
    }));
    connection.sendText("POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: 50\r\n\r\n0123456789");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    connection.client.shutdownSend();
    ASSERT_EQ(readsFuture.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const std::vector<int> results = readsFuture.get();
    EXPECT_EQ(results, (std::vector<int>{10, 0}));
    const std::string header = connection.readHeader();
    EXPECT_TRUE(hasHeaderLine(header, "Content-Length: 2")) << header;
    EXPECT_EQ(connection.readExact(2), "ok");
}

TEST(HttpConnection, RequestPipelinedBehindABodyIsAnswered)
{
    LoopbackConnection connection(factoryOf([&](KavroHTTPServerRequest& request, KavroHTTPServerResponse& response) {
        int64_t total = 0;
        char buffer[8192];
        while (request.hasContentLength() && total < request.getContentLength64())
        {
            const int n = request.readBytes(buffer, std::min<int64_t>(sizeof(buffer), request.getContentLength64() - total));
            if (n <= 0)
                break;
            total += n;
        }
        const std::string body = request.getURI() + " " + std::to_string(total);
        response.setContentLength64(static_cast<Poco::Int64>(body.size()));
        response.send() << body;
    }));
    const std::string upload(20000, 'u');
    connection.sendText("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 20000\r\n\r\n" + upload +
                        "GET /ping HTTP/1.1\r\nHost: h\r\n\r\n");
    std::string header = connection.readHeader();
    ASSERT_TRUE(hasHeaderLine(header, "Content-Length: 13")) << header;
    EXPECT_EQ(connection.readExact(13), "/upload 20000");
    header = connection.readHeader();
    ASSERT_TRUE(hasHeaderLine(header, "Content-Length: 7")) << header;
    EXPECT_EQ(connection.readExact(7), "/ping 0");
}

TEST(HttpConnection, ClearedKeepAliveEndsTheConnectionAfterTheAnswer)
{
    LoopbackConnection connection(factoryOf([&](KavroHTTPServerRequest&, KavroHTTPServerResponse& response) {
        response.setContentLength64(100);
        response.sendRaw().sync();
        response.writeBytes("0123456789", 10); // shorter than announced
        response.setKeepAlive(false);
    }));
    connection.sendText("GET /d HTTP/1.1\r\nHost: h\r\n\r\nGET /e HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string header = connection.readHeader();
    EXPECT_TRUE(hasHeaderLine(header, "Content-Length: 100")) << header;
    EXPECT_EQ(connection.readExact(10), "0123456789");
    EXPECT_TRUE(connection.closedByServer());
}

TEST(HttpConnection, HandlerFailureBeforeAnswerGives500AndEndsTheConnection)
{
    LoopbackConnection connection(factoryOf([&](KavroHTTPServerRequest& request, KavroHTTPServerResponse&) {
        request.get("User-Agent"); // raises Poco::NotFoundException
    }));
    connection.sendText("GET /ping HTTP/1.1\r\nHost: h\r\n\r\nGET /ping HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string header = connection.readHeader();
    EXPECT_EQ(header.compare(0, 36, "HTTP/1.1 500 Internal Server Error\r\n"), 0) << header;
    EXPECT_TRUE(hasHeaderLine(header, "Connection: Close")) << header;
    EXPECT_TRUE(connection.closedByServer());
    connection.join();
    EXPECT_NE(connection.serverError.find("Not found"), std::string::npos) << connection.serverError;
}

TEST(HttpConnection, MalformedRequestGets400)
{
    LoopbackConnection connection(factoryOf([&](KavroHTTPServerRequest&, KavroHTTPServerResponse& response) { response.send(); }));
    connection.sendText("GET /x\r\n\r\n");
    const std::string header = connection.readHeader();
    EXPECT_EQ(header.compare(0, 26, "HTTP/1.1 400 Bad Request\r\n"), 0) << header;
    EXPECT_TRUE(connection.closedByServer());
}

// Whatever a handler does with a body, what the head announces is body: the
// rest is dropped after the answer, or the connection ends. The body holds a
// request for /inner, which is never answered.
TEST(HttpConnection, WhatAHandlerLeavesOfABodyIsNeverARequest)
{
    const std::string inner = "GET /inner HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string next = "GET /next HTTP/1.1\r\nHost: h\r\n\r\n";
    const std::string length = "Content-Length: " + std::to_string(inner.size()) + "\r\n";
    const std::string chunkedInner = "20\r\n" + inner + "\r\n0\r\n\r\n";
    struct Case
    {
        const char* name;
        std::string head;
        std::string body;  // sent with the head
        std::string later; // sent after the first answer arrived
        int read;          // body bytes the handler reads
        bool fromStream;   // through the framework's body stream instead of raw reads
        std::vector<std::string> answers;
        bool closed;
    };
    ASSERT_EQ(inner.size(), 0x20u);
    const std::vector<Case> cases = {
        {"unread body", "GET /a HTTP/1.1\r\nHost: h\r\n" + length + "\r\n", inner + next, "", 0, false,
         {"/a", "/next"}, false},
        {"body sent after the answer", "GET /a HTTP/1.1\r\nHost: h\r\n" + length + "\r\n", "", inner + next, 0,
         false, {"/a", "/next"}, false},
        {"body read in part", "POST /a HTTP/1.1\r\nHost: h\r\n" + length + "\r\n", inner + next, "", 5, false,
         {"/a", "/next"}, false},
        {"body read in part from the stream", "POST /a HTTP/1.1\r\nHost: h\r\n" + length + "\r\n", inner + next,
         "", 5, true, {"/a", "/next"}, false},
        {"body read whole", "POST /a HTTP/1.1\r\nHost: h\r\n" + length + "\r\n", inner + next, "", 0x20, false,
         {"/a", "/next"}, false},
        {"head line as long as the line buffer", "GET /a HTTP/1.1\r\nX-Long: " + std::string(4084, 'x') +
         "\r\n" + length + "\r\n", inner + next, "", 0, false, {"/a", "/next"}, false},
        {"head with a byte 0xFF", "GET /a HTTP/1.1\r\nX-Note: \xff\r\n" + length + "\r\n", inner + next, "", 0,
         false, {"/a", "/next"}, false},
        {"body longer than what is dropped",
         "GET /a HTTP/1.1\r\nHost: h\r\nContent-Length: " +
             std::to_string(KavroHTTPServerConnection::UNREAD_BODY_LIMIT + 1) + "\r\n\r\n",
         "", "", 0, false, {"/a"}, true},
        {"chunked body left unread", "GET /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
         chunkedInner + next, "", 0, false, {"/a"}, true},
        {"length beside chunked", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
         chunkedInner + next, "", 0, false, {"400"}, true},
        {"bare LF", "GET /a HTTP/1.1\r\nHost: h\n" + length + "\r\n", inner + next, "", 0, false, {"400"}, true},
        {"bare CR", "GET /a HTTP/1.1\r\nHost: h\r" + length + "\r\n", inner + next, "", 0, false, {"400"}, true},
        {"bare LF ends the head", "GET /a HTTP/1.1\r\nHost: h\r\n\n", inner + next, "", 0, false, {"400"}, true},
    };
    for (const Case& c : cases)
    {
        LoopbackConnection connection(factoryOf([&c](KavroHTTPServerRequest& request, KavroHTTPServerResponse& response) {
            char buffer[64];
            const int toRead = request.getURI() == "/a" ? c.read : 0;
            if (c.fromStream)
                request.stream().read(buffer, toRead);
            for (int got = 0; !c.fromStream && got < toRead;)
            {
                const int n = request.readBytes(buffer, toRead - got);
                ASSERT_GT(n, 0);
                got += n;
            }
            response.setContentLength64(static_cast<Poco::Int64>(request.getURI().size()));
            response.send() << request.getURI();
        }));
        connection.sendText(c.head + c.body);
        std::vector<std::string> answers;
        for (std::size_t i = 0; i < c.answers.size(); ++i)
        {
            const std::string header = connection.readHeader();
            if (header.compare(0, 13, "HTTP/1.1 400 ") == 0)
                answers.push_back("400");
            else if (header.compare(0, 13, "HTTP/1.1 200 ") == 0)
            {
                const std::size_t at = header.find("Content-Length: ");
                ASSERT_NE(at, std::string::npos) << c.name << header;
                answers.push_back(connection.readExact(std::stoul(header.substr(at + 16))));
            }
            else
                answers.push_back(header);
            if (i == 0 && !c.later.empty())
                connection.sendText(c.later);
        }
        EXPECT_EQ(answers, c.answers) << c.name;
        if (c.closed)
        {
            EXPECT_TRUE(connection.closedByServer()) << c.name;
        }
        else
        {
            EXPECT_TRUE(connection.nothingWaiting()) << c.name;
        }
    }
}

TEST(HttpConnection, BodyWrittenInSlicesAmongManySendersArrivesWhole)
{
    // Enough other senders that this download shares: small buffer, slices.
    Poco::Net::ServerSocket spare(Poco::Net::SocketAddress("127.0.0.1", 0));
    Poco::Net::StreamSocket spareClient;
    spareClient.connect(spare.address());
    std::vector<std::unique_ptr<BulkSendScope>> crowd;
    for (int i = 0; i < MANY_BULK_SENDERS; ++i)
        crowd.push_back(std::make_unique<BulkSendScope>(spareClient));

    std::string block(3 * BulkSendScope::SLICE + 12345, '\0');
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    struct Case
    {
        const char* what;
        bool blockFile; // the bytes are a range of the installed download block: sent from its file
        std::size_t offset;
        std::size_t length;
    };
    const Case cases[] = {{"own buffer", false, 0, block.size()},
                          {"range of the download block", true, 9, block.size() - 9 - 100}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        if (c.blockFile)
        {
            setDownloadBlockFile(BlockFile::create(block.data(), static_cast<int64_t>(block.size())));
            ASSERT_NE(nullptr, downloadBlockFile());
        }
        const std::string body = block.substr(c.offset, c.length);
        const char* const source = c.blockFile ? block.data() + c.offset : body.data();
        std::promise<int> written;
        {
            LoopbackConnection connection(factoryOf([&](KavroHTTPServerRequest&, KavroHTTPServerResponse& response) {
                response.setContentLength64(static_cast<Poco::Int64>(c.length));
                response.sendRaw().sync();
                written.set_value(response.writeBytes(source, static_cast<int64_t>(c.length)));
            }));
            connection.sendText("GET /d HTTP/1.1\r\nHost: h\r\n\r\n");
            const std::string header = connection.readHeader();
            EXPECT_TRUE(hasHeaderLine(header, "Content-Length: " + std::to_string(c.length))) << header;
            EXPECT_TRUE(connection.readExact(c.length) == body);
            EXPECT_EQ(static_cast<int>(c.length), written.get_future().get());
        }
        setDownloadBlockFile(nullptr);
    }
}

namespace
{
// One server side run by serve(true) once, on its own thread, with a handler
// that answers "/big" with a transfer and everything else with "ok".
class IdleStop
{
public:
    explicit IdleStop(std::chrono::milliseconds grace)
    {
        Poco::Net::StreamSocket accepted = http_test::connectLoopback(client);
        auto factory = factoryOf([this](KavroHTTPServerRequest& request, KavroHTTPServerResponse& response) {
            ++answered;
            if (request.getURI() == "/big")
            {
                const std::string body(BIG, 'b');
                response.setContentLength64(BIG);
                response.sendRaw().sync();
                response.writeBytes(body.data(), BIG);
                return;
            }
            response.setContentLength(2);
            response.send() << "ok";
        });
        m_connection = std::make_unique<KavroHTTPServerConnection>(accepted, http_test::loopbackParams(), factory);
        m_connection->setTransferGrace(grace);
        m_result = std::async(std::launch::async, [this] {
            const auto started = std::chrono::steady_clock::now();
            const KavroHTTPServerConnection::State state = m_connection->serve(true);
            answeredAtReturn = answered.load();
            returnedAfter = std::chrono::steady_clock::now() - started;
            return state;
        });
    }

    ~IdleStop()
    {
        client.close();
        if (m_result.valid())
            m_result.wait();
    }

    void ask(const std::string& path)
    {
        const std::string text = "GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n";
        client.sendBytes(text.data(), static_cast<int>(text.size()));
    }

    // Reads one answer's head and body; its body length.
    std::size_t answer()
    {
        std::string head;
        char c = 0;
        while (client.receiveBytes(&c, 1) == 1)
        {
            head += c;
            if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0)
                break;
        }
        const std::size_t length = head.find("Content-Length: 2\r\n") != std::string::npos ? 2 : BIG;
        std::string body(length, '\0');
        std::size_t got = 0;
        while (got < length)
        {
            const int n = client.receiveBytes(&body[got], static_cast<int>(length - got));
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        return got;
    }

    // The state serve() returned, waiting at most the given time.
    bool returned(KavroHTTPServerConnection::State& state, std::chrono::seconds limit = std::chrono::seconds(10))
    {
        if (m_result.wait_for(limit) != std::future_status::ready)
            return false;
        state = m_result.get();
        return true;
    }

    static constexpr int BIG = 256 * 1024;
    Poco::Net::StreamSocket client;
    std::atomic<int> answered{0};
    int answeredAtReturn = 0;
    std::chrono::steady_clock::duration returnedAfter{};

private:
    std::unique_ptr<KavroHTTPServerConnection> m_connection;
    std::future<KavroHTTPServerConnection::State> m_result;
};
} // namespace

TEST(HttpConnectionIdle, ShortAnswerStopsAtOnceWhileTheConnectionIsKeptAlive)
{
    IdleStop server(std::chrono::seconds(10));
    server.ask("/s");
    EXPECT_EQ(server.answer(), 2u);
    KavroHTTPServerConnection::State state{};
    ASSERT_TRUE(server.returned(state, std::chrono::seconds(5))); // not after the ten-second grace
    EXPECT_EQ(state, KavroHTTPServerConnection::State::Idle);
    EXPECT_EQ(server.answeredAtReturn, 1);
}

TEST(HttpConnectionIdle, RequestRightAfterATransferIsServedOnTheSameThread)
{
    IdleStop server(std::chrono::seconds(10));
    server.ask("/big");
    EXPECT_EQ(server.answer(), static_cast<std::size_t>(IdleStop::BIG));
    server.ask("/s");
    EXPECT_EQ(server.answer(), 2u);
    KavroHTTPServerConnection::State state{};
    ASSERT_TRUE(server.returned(state));
    EXPECT_EQ(state, KavroHTTPServerConnection::State::Idle);
    EXPECT_EQ(server.answeredAtReturn, 2);
}

TEST(HttpConnectionIdle, TransferWithoutAFollowingRequestStopsAfterTheGrace)
{
    const std::chrono::milliseconds grace(200);
    IdleStop server(grace);
    server.ask("/big");
    EXPECT_EQ(server.answer(), static_cast<std::size_t>(IdleStop::BIG));
    KavroHTTPServerConnection::State state{};
    ASSERT_TRUE(server.returned(state));
    EXPECT_EQ(state, KavroHTTPServerConnection::State::Idle);
    EXPECT_EQ(server.answeredAtReturn, 1);
    EXPECT_GE(server.returnedAfter, grace);
}

TEST(HttpConnectionIdle, PeerThatClosesEndsTheConnection)
{
    IdleStop server(std::chrono::seconds(10));
    server.ask("/big");
    EXPECT_EQ(server.answer(), static_cast<std::size_t>(IdleStop::BIG));
    server.client.shutdownSend();
    KavroHTTPServerConnection::State state{};
    ASSERT_TRUE(server.returned(state));
    EXPECT_EQ(state, KavroHTTPServerConnection::State::Ended);
}
