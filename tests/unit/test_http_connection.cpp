// The HTTP server connection with raw body operations, over a loopback
// socket pair: header sending, raw writes and reads, keep-alive, pipelined
// requests that arrive in the same segment as a body, and bodies a handler
// leaves to the connection's caller.
#include "http_loopback.h"

#include "netext/sending/BulkSendScope.h"
#include "netext/httpserver/KavroHTTPServerRequest.h"
#include "netext/httpserver/KavroHTTPServerResponse.h"
#include "netext/sending/PendingBody.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <algorithm>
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

// Adapts a std::function to Poco's handler interface. The casts need the connection to pass Kavro
// request and response objects; otherwise the reference dynamic_cast throws std::bad_cast.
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

// Hands out a new FunctionHandler per request, each holding a copy of the same function. So state
// a test shares across requests must be captured by reference.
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

// The returned factory is held through Poco's shared pointer, so it lives as long as any
// connection keeps it.
Poco::Net::HTTPRequestHandlerFactory::Ptr factoryOf(Handler handler)
{
    return new FunctionFactory(std::move(handler));
}

} // namespace

TEST(HttpConnection, SendRawPutsExactlyTheHeaderOnTheWire)
{
    // headerRead holds back the handler's body writes until the test has read the head, which
    // shows no body byte leaves with the head. syncResults carries the sync results out of the
    // handler thread.
    std::promise<void> headerRead;
    std::shared_future<void> headerReadFuture = headerRead.get_future().share();
    std::promise<std::pair<int, int>> syncResults;
    int calls = 0;
    LoopbackConnection connection(factoryOf([&](KavroHTTPServerRequest&, KavroHTTPServerResponse& response) {
        // The handler runs once per request. Only the first run sets syncResults, because a
        // promise can be set only once.
        const bool first = ++calls == 1;
        response.setChunkedTransferEncoding(true); // sendRaw turns it off
        response.setContentLength64(5);
        KavroHTTPHeaderOutputStream& header = response.sendRaw();
        const bool sentAfterRaw = response.sent();
        // sync() must return 0 both when it flushes and when nothing is left. The first result is
        // replaced by -100 when sent() is false, so results.first == 0 also proves sendRaw marked
        // the response sent.
        const int firstSync = header.sync();
        const int secondSync = header.sync(); // nothing buffered any more
        if (first)
            syncResults.set_value({sentAfterRaw ? firstSync : -100, secondSync});
        headerReadFuture.wait();
        // Each writeBytes returns the count it wrote, and the two writes make up the 5 announced
        // bytes.
        EXPECT_EQ(response.writeBytes("ab", 2), 2);
        EXPECT_EQ(response.writeBytes("cde", 3), 3);
    }));
    connection.sendText("GET /x HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string header = connection.readHeader();
    EXPECT_EQ(header.compare(0, 17, "HTTP/1.1 200 OK\r\n"), 0) << header;
    EXPECT_TRUE(hasHeaderLine(header, "Content-Length: 5")) << header;
    EXPECT_EQ(header.find("Transfer-Encoding"), std::string::npos) << header;
    // The handler cannot have written yet, since it waits on headerRead until after this check.
    EXPECT_TRUE(connection.nothingWaiting()); // no body byte before the handler writes one
    const auto results = syncResults.get_future().get();
    EXPECT_EQ(results.first, 0);
    EXPECT_EQ(results.second, 0);
    headerRead.set_value();
    EXPECT_EQ(connection.readExact(5), "abcde");

    // Keep-alive: the connection answers the next request.
    connection.sendText("GET /y HTTP/1.1\r\nHost: h\r\n\r\n");
    // The same handler answers the second request; the head must again carry the length and no
    // chunked framing.
    EXPECT_TRUE(hasHeaderLine(connection.readHeader(), "Content-Length: 5"));
    EXPECT_EQ(connection.readExact(5), "abcde");
}

TEST(HttpConnection, ReadBytesReturnsBufferedBytesFirstAndZeroWhenThePeerCloses)
{
    // The results travel through a promise because the reads happen on the server's thread.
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
    // Only 10 of the 50 announced bytes are sent. The pause lets the first read take them before
    // the half-close; the second read then meets end of stream and returns 0 instead of waiting
    // for the other 40.
    connection.sendText("POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: 50\r\n\r\n0123456789");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    connection.client.shutdownSend();
    // The wait is bounded, so a read that blocks fails the test instead of stalling it.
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
        // The handler reads exactly the announced length and no more, so the pipelined GET's bytes
        // stay for the connection. A request without a length counts 0.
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
    // The GET follows the upload in the same send, so it can share a segment with the last body
    // bytes. The answers must come in order: "/upload 20000" (13 bytes), then "/ping 0" (7 bytes).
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
        // The answer announces 100 bytes but writes 10. Clearing keep-alive afterwards makes the
        // connection close after this answer, so the pipelined /e is never answered and the client
        // sees end of stream after 10 bytes.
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
        // The request has no User-Agent, so get() throws. The connection must answer 500 with
        // Connection: Close, drop the second pipelined request and record the exception text in
        // serverError.
        request.get("User-Agent"); // raises Poco::NotFoundException
    }));
    connection.sendText("GET /ping HTTP/1.1\r\nHost: h\r\n\r\nGET /ping HTTP/1.1\r\nHost: h\r\n\r\n");
    const std::string header = connection.readHeader();
    EXPECT_EQ(header.compare(0, 36, "HTTP/1.1 500 Internal Server Error\r\n"), 0) << header;
    EXPECT_TRUE(hasHeaderLine(header, "Connection: Close")) << header;
    EXPECT_TRUE(connection.closedByServer());
    // join() waits for the server thread, so serverError is complete before it is read.
    connection.join();
    EXPECT_NE(connection.serverError.find("Not found"), std::string::npos) << connection.serverError;
}

// A head the client ends before its empty line is refused, however much of
// it arrived; a connection the client ends before sending anything gets no
// answer.
TEST(HttpConnection, HeadEndedByThePeerGets400AndNothingSentGetsNoAnswer)
{
    // Each partial head, including one missing only its final empty line, must get 400 and a
    // close, with no error recorded.
    const std::vector<std::string> partialHeads = {
        "GET /a HTTP/1.1\r\nHost: h",
        "GET /a HTTP/1.1\r\nHost: h\r\n",
        "POST /a HTTP/1.1\r\nContent-Length: 5\r\n",
        "GET /a",
    };
    for (const std::string& head : partialHeads)
    {
        LoopbackConnection connection(
            factoryOf([&](KavroHTTPServerRequest&, KavroHTTPServerResponse& response) { response.send(); }));
        connection.sendText(head);
        connection.client.shutdownSend();
        const std::string header = connection.readHeader();
        EXPECT_EQ(header.compare(0, 26, "HTTP/1.1 400 Bad Request\r\n"), 0) << head << header;
        EXPECT_TRUE(connection.closedByServer()) << head;
        connection.join();
        EXPECT_EQ(connection.serverError, "") << head;
    }
    LoopbackConnection connection(
        factoryOf([&](KavroHTTPServerRequest&, KavroHTTPServerResponse& response) { response.send(); }));
    // A client that half-closes without sending anything must see the connection end, with no
    // answer first.
    connection.client.shutdownSend();
    EXPECT_TRUE(connection.closedByServer());
}

TEST(HttpConnection, MalformedRequestGets400)
{
    LoopbackConnection connection(factoryOf([&](KavroHTTPServerRequest&, KavroHTTPServerResponse& response) { response.send(); }));
    // The request line lacks the protocol version, which must give 400 and a close.
    connection.sendText("GET /x\r\n\r\n");
    const std::string header = connection.readHeader();
    EXPECT_EQ(header.compare(0, 26, "HTTP/1.1 400 Bad Request\r\n"), 0) << header;
    EXPECT_TRUE(connection.closedByServer());
}

// A head must be whole within the receive time-out of its first byte: one
// trickled a byte per 200 ms (each receive would succeed on its own) gets
// 408 at the time-out, as the first request and as a kept-alive one; a body
// trickled as slowly is read whole, each of its receives having the whole
// time-out again.
TEST(HttpConnection, HeadNotWholeWithinTheReceiveTimeOutGets408ButASlowBodyIsRead)
{
    using namespace std::chrono_literals;
    Poco::Net::HTTPServerParams::Ptr params = http_test::loopbackParams();
    // The receive time-out is one second, and each trickled byte arrives within 200 ms. So only a
    // deadline counted from the head's first byte can stop a slow head.
    params->setTimeout(Poco::Timespan(1, 0));
    std::atomic<int> bodyBytes{0};
    const auto upload = factoryOf([&](KavroHTTPServerRequest& request, KavroHTTPServerResponse& response) {
        std::istream& body = request.stream();
        char buffer[16];
        // Bounded: the body is announced, at most a few bytes.
        for (int i = 0; i < 100 && (body.read(buffer, sizeof buffer) || body.gcount() > 0); ++i)
            bodyBytes += static_cast<int>(body.gcount());
        response.setContentLength(0);
        response.send();
    });
    // The trickle sends one byte per 200 ms. A send after the server has closed throws, and the
    // sender thread catches it.
    const auto trickle = [](LoopbackConnection& connection, const std::string& bytes) {
        for (const char c : bytes)
        {
            connection.sendText(std::string(1, c));
            std::this_thread::sleep_for(200ms);
        }
    };
    struct Case
    {
        const char* name;
        std::string answered; // a request sent whole and answered first
        std::string whole;    // sent whole, then the trickle
        std::string trickled;
        const char* answer;
    };
    const std::string slowHead = "GET /a HTTP/1.1\r\nHost: h\r\nX-Slow: sssssssssssssssssss";
    // The kept-alive case starts the deadline at the second head's first byte, not at the
    // connection's start. The body case checks that the deadline applies to heads only.
    const std::vector<Case> cases = {
        {"first head", "", "", slowHead, "HTTP/1.1 408"},
        {"first head, its request line whole", "", "GET /a HTTP/1.1\r\n", "Host: h\r\nX-Slow: sssssssssss",
         "HTTP/1.1 408"},
        {"kept-alive head", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", "", slowHead, "HTTP/1.1 408"},
        {"slow body", "", "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n", "0123456789",
         "HTTP/1.1 200"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        bodyBytes = 0;
        LoopbackConnection connection(upload, params);
        if (!c.answered.empty())
        {
            connection.sendText(c.answered);
            EXPECT_EQ(connection.readHeader().compare(0, 12, "HTTP/1.1 200"), 0);
        }
        if (!c.whole.empty())
            connection.sendText(c.whole);
        const auto begun = std::chrono::steady_clock::now();
        // The sender stops at the server's answer (or after the whole text).
        std::thread sender([&] {
            try
            {
                trickle(connection, c.trickled);
            }
            catch (const Poco::Exception&)
            {
                // The server has closed.
            }
        });
        std::string header;
        try
        {
            header = connection.readHeader();
        }
        catch (const Poco::Exception& e)
        {
            header = "(" + e.displayText() + ")"; // reset, or nothing within the client's time-out
        }
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count();
        try
        {
            // Ending the client's side lets the server's loop, which would otherwise wait for
            // another request, return, so connection.join() can finish.
            connection.client.shutdownSend();
        }
        catch (const Poco::Exception&)
        {
            // The server has reset the connection already: the sender stops by itself.
        }
        sender.join();
        connection.join();
        EXPECT_EQ(header.compare(0, 12, c.answer), 0) << header << connection.serverError;
        if (std::string(c.answer) == "HTTP/1.1 408")
        {
            // The answer must not come before the one-second time-out, with 50 ms of slack for
            // clocks and scheduling.
            EXPECT_GE(took, 950);
            // A head whose every receive had the whole second again lasts as
            // long as its trickle and a second more: 6.6 s for the shortest
            // trickle (28 bytes, one each 200 ms). 5 s catches that and
            // leaves a loaded machine 4 s over the 1 s time-out.
            EXPECT_LT(took, 5000) << "each receive of the head had the whole time-out again";
            EXPECT_TRUE(connection.closedByServer());
        }
        else
        {
            // The 10 body bytes took two seconds in all, twice the time-out, yet each receive saw
            // its byte within it. So the whole body was read and answered with 200.
            EXPECT_EQ(bodyBytes, 10);
        }
    }
}

// Whatever a handler does with a body, what the head announces is body: the
// rest is dropped after the answer, or the connection ends. The body holds a
// request for /inner, which is never answered.
TEST(HttpConnection, WhatAHandlerLeavesOfABodyIsNeverARequest)
{
    // inner is 32 bytes, so chunkedInner carries it as a single chunk of size "20" (hex), and
    // length announces 32.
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
    // answers lists the expected bodies in order, with "400" standing for a Bad Request head, and
    // closed says whether the server must end the connection after them. A skipped announced body
    // lets /next through. An unread chunked body, a body over UNREAD_BODY_LIMIT, and ambiguous
    // framing (length beside chunked, bare CR or LF, folded lines) end the connection, so /inner
    // is never parsed as a request.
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
        {"folded line hides a length", "GET /a HTTP/1.1\r\nHost: h\r\nX-Note: a\r\n " + length + "\r\n",
         inner + next, "", 0, false, {"400"}, true},
        {"folded Transfer-Encoding", "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding:\r\n chunked\r\n\r\n",
         chunkedInner + next, "", 0, false, {"400"}, true},
        {"chunked body read whole from the stream", "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n",
         chunkedInner + next, "", 0x20, true, {"/a", "/next"}, false},
        {"chunk line with a bare LF read from the stream",
         "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", "20\n" + inner + "\n0\n\n" + next, "",
         0x20, true, {"400"}, true},
        {"chunk size with a blank read from the stream",
         "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", "20 \r\n" + inner + "\r\n0\r\n\r\n" + next,
         "", 0x20, true, {"400"}, true},
    };
    for (const Case& c : cases)
    {
        LoopbackConnection connection(factoryOf([&c](KavroHTTPServerRequest& request, KavroHTTPServerResponse& response) {
            char buffer[64];
            // Only /a reads body bytes; every other request reads none.
            const int toRead = request.getURI() == "/a" ? c.read : 0;
            if (c.fromStream)
                request.stream().read(buffer, toRead);
            for (int got = 0; !c.fromStream && got < toRead;)
            {
                const int n = request.readBytes(buffer, toRead - got);
                // ASSERT inside the handler only returns from the lambda, so a failed read shows
                // up as a missing or wrong answer.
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
            // later is sent only after the first answer, so the server must skip a body that
            // arrives after its handler has returned.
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
            // Nothing more may arrive after the expected answers, which is how the test sees that
            // /inner was not answered.
            EXPECT_TRUE(connection.nothingWaiting()) << c.name;
        }
    }
}

TEST(HttpConnection, BodyWrittenAmongManySendersArrivesWhole)
{
    // Enough other senders that this download shares: a smaller buffer.
    Poco::Net::ServerSocket spare(Poco::Net::SocketAddress("127.0.0.1", 0));
    Poco::Net::StreamSocket spareClient;
    spareClient.connect(spare.address());
    // The BulkSendScope objects register MANY_BULK_SENDERS senders on a spare socket. They live
    // until the end of the test, so the download below is written while they are registered.
    std::vector<std::unique_ptr<BulkSendScope>> crowd;
    for (int i = 0; i < MANY_BULK_SENDERS; ++i)
        crowd.push_back(std::make_unique<BulkSendScope>(spareClient));

    // The body is three loop budgets plus 12345 bytes, so writing it takes several budget-sized
    // steps and ends with a partial one. The pattern (i*7 + i/251) mod 26 makes a misplaced or
    // repeated block show up as a mismatch.
    std::string body(3 * PendingBody::LOOP_BUDGET + 12345, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    std::promise<int> written;
    {
        LoopbackConnection connection(factoryOf([&](KavroHTTPServerRequest&, KavroHTTPServerResponse& response) {
            response.setContentLength64(static_cast<Poco::Int64>(body.size()));
            response.sendRaw().sync();
            // writeBytes must report the full size even when the write is split into steps.
            written.set_value(response.writeBytes(body.data(), static_cast<int64_t>(body.size())));
        }));
        connection.sendText("GET /d HTTP/1.1\r\nHost: h\r\n\r\n");
        const std::string header = connection.readHeader();
        EXPECT_TRUE(hasHeaderLine(header, "Content-Length: " + std::to_string(body.size()))) << header;
        // The bodies are compared with == inside EXPECT_TRUE, so a failure does not print
        // megabytes of data.
        EXPECT_TRUE(connection.readExact(body.size()) == body);
        EXPECT_EQ(static_cast<int>(body.size()), written.get_future().get());
    }
}

namespace
{
// One server side run by serve(true) once, on its own thread, with a handler
// that answers "/big" with a transfer and everything else with "ok".
class IdleStop
{
public:
    // grace is how long serve(true) keeps waiting for a next request after a transfer (/big).
    // After a short answer it returns Idle at once.
    explicit IdleStop(std::chrono::milliseconds grace)
    {
        // connectLoopback connects client and returns the server's end. The connection is built
        // directly, so the test can call serve(true) once and see the State it returns.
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
        // serve(true) runs once on an async thread. answeredAtReturn and returnedAfter are written
        // there before the future becomes ready, so they are settled once returned() succeeds.
        m_result = std::async(std::launch::async, [this] {
            const auto started = std::chrono::steady_clock::now();
            const KavroHTTPServerConnection::State state = m_connection->serve(true);
            answeredAtReturn = answered.load();
            returnedAfter = std::chrono::steady_clock::now() - started;
            return state;
        });
    }

    // Closing the client lets a serve() that is still waiting see end of stream. The wait keeps
    // m_connection alive until serve() has returned.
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
        // Only two body lengths occur: 2 for "ok", and BIG for anything else.
        const std::size_t length = head.find("Content-Length: 2\r\n") != std::string::npos ? 2 : BIG;
        std::string body(length, '\0');
        std::size_t got = 0;
        while (got < length)
        {
            const int n = client.receiveBytes(&body[got], static_cast<int>(length - got));
            // A count below the expected length tells the caller the body was cut.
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
        // A future's get() works once, so returned() gives a state only on its first success.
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
    // Five seconds is half the ten-second grace: a kept-alive connection must not wait out the
    // grace after a short answer. answeredAtReturn of 1 shows serve() returned after that one
    // request.
    ASSERT_TRUE(server.returned(state, std::chrono::seconds(5))); // not after the ten-second grace
    EXPECT_EQ(state, KavroHTTPServerConnection::State::Idle);
    EXPECT_EQ(server.answeredAtReturn, 1);
}

TEST(HttpConnectionIdle, RequestRightAfterATransferIsServedOnTheSameThread)
{
    IdleStop server(std::chrono::seconds(10));
    server.ask("/big");
    EXPECT_EQ(server.answer(), static_cast<std::size_t>(IdleStop::BIG));
    // The follow-up arrives within the grace, so the same serve() call answers it and returns Idle
    // with two answers counted.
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
    // The grace starts after the transfer, so the whole serve() call lasts at least as long as the
    // grace.
    EXPECT_GE(server.returnedAfter, grace);
}

TEST(HttpConnectionIdle, PeerThatClosesEndsTheConnection)
{
    IdleStop server(std::chrono::seconds(10));
    server.ask("/big");
    EXPECT_EQ(server.answer(), static_cast<std::size_t>(IdleStop::BIG));
    // Half-closing during the grace must give Ended rather than Idle, since the peer can send no
    // further requests.
    server.client.shutdownSend();
    KavroHTTPServerConnection::State state{};
    ASSERT_TRUE(server.returned(state));
    EXPECT_EQ(state, KavroHTTPServerConnection::State::Ended);
}

namespace
{
// A connection served by the test itself (serve(), sendPending(),
// sendRest()), whose handler answers "/d?n=<bytes>" with a download body
// that it leaves to the connection's caller where it may, and everything
// else with "ok".
class DeferringConnection
{
public:
    // The handler defers the body whenever deferBody returns a PendingBody. Otherwise it writes
    // the whole length itself in piece-sized steps. deferred records which of the two happened on
    // the latest request.
    DeferringConnection()
    {
        m_server = http_test::connectLoopback(client);
        auto factory = factoryOf([this](KavroHTTPServerRequest& request, KavroHTTPServerResponse& response) {
            const std::string uri = request.getURI();
            if (uri.compare(0, 5, "/d?n=") != 0)
            {
                response.setContentLength(2);
                response.send() << "ok";
                return;
            }
            const int64_t n = std::stoll(uri.substr(5));
            response.setContentLength64(n);
            response.sendRaw().sync();
            // The layout describes the body as piece repeated out to n bytes. body(n) builds the
            // same bytes on the client side for comparison.
            BodyLayout layout;
            layout.piece = piece().data();
            layout.pieceLength = static_cast<int64_t>(piece().size());
            layout.repeatedLength = n;
            PendingBody* const body = response.deferBody(layout);
            deferred = body != nullptr;
            if (body == nullptr)
            {
                for (int64_t left = n; left > 0;)
                {
                    const int64_t step = std::min<int64_t>(left, layout.pieceLength);
                    response.writeBytes(layout.piece, step);
                    left -= step;
                }
                return;
            }
            // onEnd reports the bytes sent and whether the body completed. ends counts the calls,
            // so tests can check it fires exactly once.
            body->onEnd([this](int64_t sent, bool complete) {
                ++ends;
                endSent = sent;
                endComplete = complete;
            });
            // Last, as the download handler sets it: a limit that has run
            // out ends the body at once, and its end is told.
            if (timeLimit > 0)
                body->setTimeLimit(timeLimit);
        });
        connection = std::make_unique<KavroHTTPServerConnection>(m_server, http_test::loopbackParams(), factory);
    }

    // Bytes that differ from their neighbours.
    static const std::string& piece()
    {
        static const std::string bytes = [] {
            // The piece is 100003 bytes, with its pattern shifting every 253 bytes. A repeat
            // restarted at the wrong offset therefore shows up as a mismatch.
            std::string b(100003, '\0');
            for (std::size_t i = 0; i < b.size(); ++i)
                b[i] = static_cast<char>('a' + (i * 7 + i / 253) % 26);
            return b;
        }();
        return bytes;
    }

    static std::string body(int64_t n)
    {
        std::string b;
        // Copies of the piece are appended until n bytes are reached: n = 250000 gives two whole
        // pieces (200006 bytes) and the first 49994 bytes of a third.
        while (static_cast<int64_t>(b.size()) < n)
            b += piece().substr(0, static_cast<std::size_t>(std::min<int64_t>(n - static_cast<int64_t>(b.size()), static_cast<int64_t>(piece().size()))));
        return b;
    }

    void ask(const std::string& requests) { client.sendBytes(requests.data(), static_cast<int>(requests.size())); }

    // Reads an answer's head and then up to `length` body bytes, on a thread of its own.
    std::future<std::pair<std::string, std::string>> answer(std::size_t length)
    {
        // Reading runs on its own thread because the test thread drives serve() and the sends.
        // Without a reader, a large body would fill the socket buffers and the sends would stop.
        return std::async(std::launch::async, [this, length] {
            std::string head;
            char c = 0;
            try
            {
                // The 65536 cap ends the head loop on a stream that never sends an empty line.
                while (head.size() < 65536 && client.receiveBytes(&c, 1) == 1)
                {
                    head += c;
                    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0)
                        break;
                }
                std::string data;
                std::vector<char> buffer(65536);
                while (data.size() < length)
                {
                    const int n = client.receiveBytes(buffer.data(), static_cast<int>(std::min(buffer.size(), length - data.size())));
                    if (n <= 0)
                        break;
                    data.append(buffer.data(), static_cast<std::size_t>(n));
                }
                return std::make_pair(head, data);
            }
            catch (const Poco::Exception&)
            {
                // On a reset or time-out, the head read so far is returned with an empty body.
                return std::make_pair(head, std::string());
            }
        });
    }

    // sendPending() until the connection no longer sends, waiting for the
    // socket between steps (bounded).
    KavroHTTPServerConnection::State sendToTheEnd()
    {
        // Each step calls sendPending with LOOP_BUDGET and repeats while it returns Sending.
        // Polling for writability between steps avoids spinning on a full socket, and the
        // 30-second deadline bounds the loop.
        KavroHTTPServerConnection::State state = KavroHTTPServerConnection::State::Sending;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (state == KavroHTTPServerConnection::State::Sending && std::chrono::steady_clock::now() < deadline)
        {
            state = connection->sendPending(PendingBody::LOOP_BUDGET);
            if (state == KavroHTTPServerConnection::State::Sending)
                m_server.poll(Poco::Timespan(1, 0), Poco::Net::Socket::SELECT_WRITE);
        }
        return state;
    }

    Poco::Net::StreamSocket client;
    std::unique_ptr<KavroHTTPServerConnection> connection;
    bool deferred = false;
    // A time limit of 0 sets no limit; endSent stays -1 until onEnd reports.
    int64_t timeLimit = 0;
    int ends = 0;
    int64_t endSent = -1;
    bool endComplete = false;

private:
    Poco::Net::StreamSocket m_server;
};

// Enough other bulk senders that a download is not among the few that write
// their bodies on their own threads (FEW_BULK_SENDERS), and shares the link:
// its body is left to the connection's caller.
class ManySenders
{
public:
    // The senders are registered on a connected socket that is never read, and stay registered
    // while the object lives. A test must keep it alive across serve() and the sends.
    ManySenders()
    {
        m_client.connect(m_listener.address());
        for (int i = 0; i < MANY_BULK_SENDERS; ++i)
            m_crowd.push_back(std::make_unique<BulkSendScope>(m_client));
    }

private:
    Poco::Net::ServerSocket m_listener{Poco::Net::SocketAddress("127.0.0.1", 0)};
    Poco::Net::StreamSocket m_client;
    std::vector<std::unique_ptr<BulkSendScope>> m_crowd;
};

// extraHeader must end with its own CRLF; the final CRLF added here closes the head.
std::string downloadRequest(int64_t n, const std::string& extraHeader = "")
{
    return "GET /d?n=" + std::to_string(n) + " HTTP/1.1\r\nHost: h\r\n" + extraHeader + "\r\n";
}

const std::string SHORT_REQUEST = "GET /s HTTP/1.1\r\nHost: h\r\n\r\n";
} // namespace

TEST(HttpConnectionDeferredBody, BodyLeftToTheCallerArrivesWholeAndTheConnectionGoesOn)
{
    using State = KavroHTTPServerConnection::State;
    const ManySenders crowd;
    // 3 MiB plus 17 bytes: several pieces long and not a multiple of the piece size.
    constexpr int64_t SIZE = 3 * 1048576 + 17;
    struct Case
    {
        const char* what;
        std::string requests;
        bool sendRest;  // the rest sent by sendRest() rather than step by step
        State afterBody;
    };
    // afterBody is Idle when nothing follows, Busy when a pipelined request is already waiting,
    // and Ended when the client asked to close.
    const Case cases[] = {
        {"alone, step by step", downloadRequest(SIZE), false, State::Idle},
        {"alone, sendRest", downloadRequest(SIZE), true, State::Idle},
        {"with the next request right behind it", downloadRequest(SIZE) + SHORT_REQUEST, false, State::Busy},
        {"not kept alive", downloadRequest(SIZE, "Connection: close\r\n"), false, State::Ended},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        DeferringConnection server;
        server.ask(c.requests);
        auto answer = server.answer(static_cast<std::size_t>(SIZE));
        // serve(true) returns Sending once the handler has left the body to the caller, and onEnd
        // has not run yet.
        ASSERT_EQ(State::Sending, server.connection->serve(true));
        EXPECT_TRUE(server.deferred);
        EXPECT_EQ(0, server.ends);
        // Either way of sending must deliver all SIZE bytes and fire onEnd once with complete set.
        const State state = c.sendRest ? server.connection->sendRest() : server.sendToTheEnd();
        EXPECT_EQ(c.afterBody, state);
        EXPECT_EQ(1, server.ends);
        EXPECT_TRUE(server.endComplete);
        EXPECT_EQ(SIZE, server.endSent);
        const auto [head, body] = answer.get();
        EXPECT_TRUE(hasHeaderLine(head, "Content-Length: " + std::to_string(SIZE))) << head;
        EXPECT_TRUE(body == DeferringConnection::body(SIZE)) << "the body differs";

        if (state == State::Ended)
            continue;
        // The next request is answered on the same connection.
        if (state == State::Idle)
            server.ask(SHORT_REQUEST);
        auto next = server.answer(2);
        // The second argument is true only when the body ended Busy. Either way, this serve()
        // answers /s with "ok" and returns Idle.
        EXPECT_EQ(State::Idle, server.connection->serve(true, state == State::Busy));
        EXPECT_EQ("ok", next.get().second);
    }
}

TEST(HttpConnectionDeferredBody, BodyCutByItsTimeLimitEndsTheConnection)
{
    using State = KavroHTTPServerConnection::State;
    const ManySenders crowd;
    // A limit that has run out by the time the body is handed over ends the
    // connection there, without waiting for the socket; a later one at the
    // first send after it.
    const struct
    {
        const char* what;
        int64_t limit;
    } cases[] = {{"run out at the hand-over", 1}, {"runs out after it", 100000}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        DeferringConnection server;
        server.timeLimit = c.limit;
        // 50 MiB is announced with a short request behind it. Since the body is cut, the
        // connection must end without answering /s, whose bytes would follow a body shorter than
        // announced.
        server.ask(downloadRequest(50 * 1048576) + SHORT_REQUEST);
        auto answer = server.answer(1);
        const State served = server.connection->serve(true);
        if (c.limit > 1)
        {
            ASSERT_EQ(State::Sending, served);
            std::this_thread::sleep_for(std::chrono::microseconds(c.limit + 10000));
            EXPECT_EQ(State::Ended, server.connection->sendPending(PendingBody::LOOP_BUDGET))
                << "a body shorter than announced leaves nothing after it readable";
        }
        else
        {
            EXPECT_EQ(State::Ended, served) << "cut at once";
        }
        EXPECT_EQ(1, server.ends);
        EXPECT_FALSE(server.endComplete);
        // endSent is 0: no body byte went out before the cut, so the reader, asking for one byte,
        // gets none.
        EXPECT_EQ(0, server.endSent);
        // Destroying the connection closes the server's socket, so the reader thread sees end of
        // stream and answer.get() returns.
        server.connection.reset();
        const auto [head, body] = answer.get();
        EXPECT_TRUE(hasHeaderLine(head, "Content-Length: " + std::to_string(50 * 1048576))) << head;
        EXPECT_EQ("", body);
    }
}

TEST(HttpConnectionDeferredBody, PeerThatLeavesFailsTheSendAndEndsTheBody)
{
    const ManySenders crowd;
    DeferringConnection server;
    server.ask(downloadRequest(64 * 1048576));
    ASSERT_EQ(KavroHTTPServerConnection::State::Sending, server.connection->serve(true));
    // Linger 0 makes close() reset the connection instead of ending it in order, so a later send
    // from the server fails instead of filling buffers.
    server.client.setLinger(true, 0);
    server.client.close();
    bool failed = false;
    // Up to 200 steps, 5 ms apart, until a send fails with an IOException.
    for (int call = 0; call < 200 && !failed; ++call)
    {
        try
        {
            server.connection->sendPending(PendingBody::LOOP_BUDGET);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        catch (const Poco::IOException&)
        {
            failed = true;
        }
    }
    ASSERT_TRUE(failed);
    // The failed send must fire onEnd once, with complete false.
    EXPECT_EQ(1, server.ends) << "the body has ended once the send failed";
    EXPECT_FALSE(server.endComplete);
}

TEST(HttpConnectionDeferredBody, HandlerWritesTheBodyItselfWhereNobodyWouldSendIt)
{
    constexpr int64_t SIZE = 1048576 + 3;
    // Few bulk senders: written by the handler, serve() goes on by itself.
    {
        DeferringConnection server;
        // Without ManySenders, deferBody returns null. The handler writes the 1 MiB + 3 bytes
        // itself, and serve() returns Idle with the whole body sent.
        server.ask(downloadRequest(SIZE));
        auto answer = server.answer(static_cast<std::size_t>(SIZE));
        EXPECT_EQ(KavroHTTPServerConnection::State::Idle, server.connection->serve(true));
        EXPECT_FALSE(server.deferred);
        EXPECT_TRUE(answer.get().second == DeferringConnection::body(SIZE));
    }
    // Among many, but served by run(): nobody would send a body left behind.
    {
        const ManySenders crowd;
        std::atomic<int> deferred{0};
        // Served by LoopbackConnection, deferBody must return null even among many senders. So
        // deferred stays 0 and the handler writes the whole body.
        LoopbackConnection connection(factoryOf([&](KavroHTTPServerRequest&, KavroHTTPServerResponse& response) {
            response.setContentLength64(SIZE);
            response.sendRaw().sync();
            BodyLayout layout;
            layout.piece = DeferringConnection::piece().data();
            layout.pieceLength = static_cast<int64_t>(DeferringConnection::piece().size());
            layout.repeatedLength = SIZE;
            if (response.deferBody(layout) != nullptr)
            {
                ++deferred;
                return;
            }
            for (int64_t left = SIZE; left > 0;)
            {
                const int64_t step = std::min<int64_t>(left, layout.pieceLength);
                response.writeBytes(layout.piece, step);
                left -= step;
            }
        }));
        connection.sendText(downloadRequest(SIZE));
        EXPECT_TRUE(hasHeaderLine(connection.readHeader(), "Content-Length: " + std::to_string(SIZE)));
        EXPECT_TRUE(connection.readExact(static_cast<std::size_t>(SIZE)) == DeferringConnection::body(SIZE));
        EXPECT_EQ(0, deferred.load());
    }
}
