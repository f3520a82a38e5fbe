// How requests are carried on a keep-alive connection: the reusable header
// and response streams give the same bytes on the wire as the framework's own
// server connection, for the answers that matter (text with a length, HEAD,
// 204, a body longer than announced, chunked, an unflushed body, a request
// body read through the stream, a header line longer than a stream buffer),
// plus the head formatter, the date text and the send-buffer rule.
#include "netext/sending/BulkSendScope.h"
#include "netext/httpserver/HttpDate.h"
#include "netext/httpserver/HttpResponseHead.h"
#include "netext/httpserver/KavroHTTPServerConnection.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServerConnection.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
// The send buffer the kernel reports for a socket that asked for size
// bytes: capped at net.core.wmem_max, then doubled for its bookkeeping.
// The send buffer the kernel gives a socket that asks for sendBufferRequest(size):
// twice the request, which it clamps to net.core.wmem_max first.
int kernelSendBuffer(int size)
{
    std::ifstream file("/proc/sys/net/core/wmem_max");
    const int request = sendBufferRequest(size);
    int cap = 0;
    if (!(file >> cap) || cap <= 0)
        cap = request;
    return 2 * std::min(request, cap);
}

// Answers by the request path, through the framework interface only, so that
// the framework's connection and ours run the same code.
class PathHandler : public Poco::Net::HTTPRequestHandler
{
public:
    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override
    {
        const std::string& path = request.getURI();
        response.set("X-Path", path);
        if (request.has("X-Echo"))
            response.set("X-Echo", request.get("X-Echo"));
        if (path == "/text")
        {
            response.setContentType("text/plain; charset=UTF-8");
            response.setContentLength64(5);
            response.send() << "pong" << std::endl;
        }
        else if (path == "/nocontent")
        {
            response.setStatus(Poco::Net::HTTPResponse::HTTP_NO_CONTENT);
            response.send();
        }
        else if (path == "/toolong")
        {
            response.setContentLength(3);
            response.send() << "abcdef" << std::flush;
        }
        else if (path == "/chunked")
        {
            response.setChunkedTransferEncoding(true);
            std::ostream& out = response.send();
            out << "abc" << std::flush;
            out << "de";
        }
        else if (path == "/unflushed")
        {
            response.setContentLength(2);
            response.send() << "ok";
        }
        else if (path == "/echo")
        {
            std::string body;
            Poco::StreamCopier::copyToString(request.stream(), body);
            const std::string answer = "got " + body + " from " + request.get("X-Long", "-").substr(0, 3) + " " +
                                       std::to_string(request.get("X-Long", "").size());
            response.setContentLength64(static_cast<Poco::Int64>(answer.size()));
            response.send() << answer;
        }
        else if (path == "/notfound")
        {
            response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
            response.send();
        }
        else
        {
            response.setContentLength(0);
            response.send();
        }
    }
};

class PathFactory : public Poco::Net::HTTPRequestHandlerFactory
{
public:
    Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override
    {
        return new PathHandler;
    }
};

// The text without its lines that begin with prefix (every line ended by LF).
std::string withoutLines(const std::string& text, const std::string& prefix)
{
    std::istringstream lines(text);
    std::string line;
    std::string kept;
    while (std::getline(lines, line))
    {
        if (line.compare(0, prefix.size(), prefix) != 0)
            kept += line + "\n";
    }
    return kept;
}

// Sends the requests at once on a fresh connection served by ours or by the
// framework's connection and returns everything the server wrote until it
// closed, without the Date lines (the only part that may differ).
std::string exchange(bool ours, const std::string& requests)
{
    Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
    Poco::Net::StreamSocket client;
    client.connect(listener.address());
    client.setReceiveTimeout(Poco::Timespan(10, 0));
    Poco::Net::StreamSocket accepted = listener.acceptConnection();
    Poco::Net::HTTPServerParams::Ptr params(new Poco::Net::HTTPServerParams);
    params->setTimeout(Poco::Timespan(10, 0));
    params->setSoftwareVersion("carriage-test");
    Poco::Net::HTTPRequestHandlerFactory::Ptr factory(new PathFactory);
    std::thread server([&] {
        try
        {
            if (ours)
                KavroHTTPServerConnection(accepted, params, factory).run();
            else
                Poco::Net::HTTPServerConnection(accepted, params, factory).run();
        }
        catch (...)
        {
        }
    });
    client.sendBytes(requests.data(), static_cast<int>(requests.size()));
    std::string wire;
    char buffer[4096];
    for (int i = 0; i < 10000; ++i)
    {
        int n = 0;
        try
        {
            n = client.receiveBytes(buffer, sizeof buffer);
        }
        catch (const Poco::Exception&)
        {
            break;
        }
        if (n <= 0)
            break;
        wire.append(buffer, static_cast<std::size_t>(n));
    }
    client.close();
    server.join();
    return withoutLines(wire, "Date: ");
}

std::string get(const std::string& path, const std::string& extra = "")
{
    return "GET " + path + " HTTP/1.1\r\nHost: h\r\n" + extra + "\r\n";
}
} // namespace

TEST(HttpCarriage, TheWireMatchesTheFrameworksConnection)
{
    const std::string longValue(6000, 'L');
    const std::string requests = get("/text") + "HEAD /text HTTP/1.1\r\nHost: h\r\n\r\n" + get("/nocontent") +
                                 get("/toolong") + get("/chunked") + get("/unflushed") +
                                 "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nX-Long: " + longValue +
                                 "\r\n\r\nwxyz" + get("/echo") + "GET /text HTTP/1.0\r\nHost: h\r\nConnection: Keep-Alive\r\n\r\n" +
                                 get("/notfound");
    const std::string framework = exchange(false, requests);
    const std::string ours = exchange(true, requests);
    // Every answer arrived (the last one, without a length, ends the connection).
    EXPECT_NE(framework.find("X-Path: /notfound"), std::string::npos) << framework;
    EXPECT_NE(framework.find("got wxyz from LLL 6000"), std::string::npos) << framework;
    EXPECT_EQ(framework, ours);

    // A header that ends the connection and a request that is not one.
    const std::string closing = get("/text") + get("/unflushed", "Connection: close\r\n") + get("/text");
    EXPECT_EQ(exchange(false, closing), exchange(true, closing));
    const std::string broken = get("/text") + "GET /x\r\n\r\n";
    EXPECT_EQ(exchange(false, broken).substr(0, 200), exchange(true, broken).substr(0, 200));
}

TEST(HttpCarriage, ResponseHeadIsTheFrameworksText)
{
    Poco::Net::HTTPResponse plain;
    Poco::Net::HTTPResponse custom(Poco::Net::HTTPResponse::HTTP_NOT_FOUND, "Gone Fishing");
    custom.setVersion(Poco::Net::HTTPMessage::HTTP_1_0);
    custom.setContentLength64(12345678901LL);
    custom.add("Set-Cookie", "a=1");
    custom.add("Set-Cookie", "b=2");
    custom.setKeepAlive(true);
    Poco::Net::HTTPResponse empty(Poco::Net::HTTPResponse::HTTP_NO_CONTENT);
    empty.set("X-Empty", "");
    for (const Poco::Net::HTTPResponse* response : {&plain, &custom, &empty})
    {
        std::ostringstream framework;
        response->write(framework);
        std::string ours = "prefix:";
        appendResponseHead(*response, ours);
        EXPECT_EQ("prefix:" + framework.str(), ours);
    }
}

// A field echoed from a request with a NUL in it (the one such byte a head
// line can carry) is left out on every way an answer's head is written:
// the response stream (with a length, HEAD, 204) and the framework's send
// (chunked, no length); the rest of the wire is the framework's.
TEST(HttpCarriage, AnEchoedFieldWithANulIsLeftOutOnEveryWay)
{
    const std::string echo = std::string("X-Echo: a") + '\0' + "Set-Cookie: sid=evil\r\n";
    const std::string requests = get("/text", echo) + "HEAD /text HTTP/1.1\r\nHost: h\r\n" + echo + "\r\n" +
                                 get("/nocontent", echo) + get("/chunked", echo) + get("/notfound", echo);
    const std::string framework = exchange(false, requests);
    const std::string ours = exchange(true, requests);
    EXPECT_NE(framework.find('\0'), std::string::npos) << "the fixture echoes the NUL";
    EXPECT_EQ(ours.find('\0'), std::string::npos) << ours;
    EXPECT_EQ(ours.find("X-Echo"), std::string::npos) << ours;
    EXPECT_NE(ours.find("X-Path: /notfound"), std::string::npos) << ours;
    EXPECT_EQ(ours, withoutLines(framework, "X-Echo:"));
}

// However a field, reason or version came to hold CR, LF or NUL, the head
// carries none of them: the field is left out, the reason is the status's
// own, the version HTTP/1.1; all else is written as it is.
TEST(HttpCarriage, ResponseHeadNeverCarriesCrLfOrNul)
{
    const std::vector<std::string> bad = {
        "a\rb", "a\nb", "a\r\nX-Injected: yes", "a\r\n\r\nBODY", std::string("a\0b", 3), "\r", "\n",
        std::string(1, '\0'),
    };
    Poco::Net::HTTPResponse clean(Poco::Net::HTTPResponse::HTTP_OK);
    clean.set("Before", "1");
    clean.set("After", "2");
    std::string expected;
    appendResponseHead(clean, expected);
    for (const std::string& text : bad)
    {
        for (const bool inName : {true, false})
        {
            Poco::Net::HTTPResponse response(Poco::Net::HTTPResponse::HTTP_OK);
            response.set("Before", "1");
            response.add(inName ? "X-" + text : "X-Field", inName ? "v" : text);
            response.set("After", "2");
            std::string head;
            appendResponseHead(response, head);
            EXPECT_EQ(head, expected) << inName << " " << text;
        }
    }
    Poco::Net::HTTPResponse odd(Poco::Net::HTTPResponse::HTTP_NOT_FOUND, "Gone\r\nX-Injected: yes");
    odd.setVersion(std::string("HTTP/1.1\0", 9));
    odd.set("X-Kept", "a b\tc");
    std::string head;
    appendResponseHead(odd, head);
    EXPECT_EQ(head, "HTTP/1.1 404 Not Found\r\nX-Kept: a b\tc\r\n\r\n");
    EXPECT_TRUE(isHeadText("a b\tc\x7f\xff"));
    for (const std::string& text : bad)
        EXPECT_FALSE(isHeadText(text)) << text;
}

TEST(HttpCarriage, DateTextIsTheFrameworksForEverySecond)
{
    const Poco::Timestamp base = Poco::Timestamp::fromEpochTime(1781452800); // a Sunday
    for (const Poco::Timestamp::TimeDiff offset : {0LL, 999999LL, 1000000LL, 1500000LL, 86400000000LL, 0LL})
    {
        const Poco::Timestamp moment = base + offset;
        EXPECT_EQ(Poco::DateTimeFormatter::format(moment, Poco::DateTimeFormat::HTTP_FORMAT), httpDate(moment))
            << offset;
    }
}

TEST(HttpCarriage, ManyBulkSendersShareSmallSendBuffers)
{
    // Nothing up to the threshold, nor while the share is at least the
    // kernel's own largest automatic size; beyond, a buffer that falls with
    // the square of the count, in whole pages, never below the floor, and
    // never above the automatic largest.
    constexpr int MIB = 1048576;
    const struct
    {
        int senders;
        int autotunedMax;
        int size;
    } sizes[] = {{1, 4 * MIB, 0},
                 {MANY_BULK_SENDERS, 4 * MIB, 0},
                 {MANY_BULK_SENDERS + 1, 4 * MIB, 0}, // automatic sizing holds no more than the share
                 {MANY_BULK_SENDERS + 1, 16 * MIB, 2016 * 4096},
                 {181, 4 * MIB, 0},
                 {182, 4 * MIB, 1012 * 4096},
                 {300, 4 * MIB, 372 * 4096},
                 {400, 4 * MIB, 209 * 4096},
                 {200, 1 * MIB, 0},
                 {400, 1 * MIB, 209 * 4096},
                 {CROWDED_BULK_SENDERS / 2, 4 * MIB, 4 * SHARED_SEND_BUFFER},
                 {CROWDED_BULK_SENDERS, 4 * MIB, SHARED_SEND_BUFFER},
                 {CROWDED_BULK_SENDERS + 1, 4 * MIB, SHARED_SEND_BUFFER},
                 {5000, 4 * MIB, SHARED_SEND_BUFFER}};
    for (const auto& c : sizes)
    {
        EXPECT_EQ(c.size, sharedSendBufferSize(c.senders, c.autotunedMax))
            << c.senders << " senders, automatic sizing up to " << c.autotunedMax;
        EXPECT_LT(sharedSendBufferSize(c.senders, c.autotunedMax), c.autotunedMax);
    }
    // The kernel doubles what it is asked.
    EXPECT_EQ(1012 * 2048, sendBufferRequest(1012 * 4096));
    EXPECT_EQ(SHARED_SEND_BUFFER / 2, sendBufferRequest(SHARED_SEND_BUFFER));

    Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
    Poco::Net::StreamSocket socket;
    socket.connect(listener.address());
    const int before = BulkSendScope::active();
    {
        BulkSendScope scope(socket);
        EXPECT_EQ(before + 1, BulkSendScope::active());
    }
    EXPECT_EQ(before, BulkSendScope::active());

    // Past the threshold the socket of the next sender gets its share, not
    // twice that, and never more than automatic sizing would give it.
    std::vector<std::unique_ptr<BulkSendScope>> crowd;
    for (int i = 0; i < 199; ++i)
        crowd.push_back(std::make_unique<BulkSendScope>(socket));
    Poco::Net::StreamSocket early;
    early.connect(listener.address());
    BulkSendScope earlyScope(early); // the 200th sender
    ASSERT_GT(sharedSendBufferSize(BulkSendScope::active()), 0);
    EXPECT_EQ(kernelSendBuffer(sharedSendBufferSize(BulkSendScope::active())), early.getSendBufferSize());
    crowd.clear();

    // A sender that started alone keeps the kernel's sizing until the crowd
    // grows, and shares from its next write on.
    Poco::Net::StreamSocket alone;
    alone.connect(listener.address());
    const int automatic = alone.getSendBufferSize();
    BulkSendScope aloneScope(alone);
    aloneScope.share();
    EXPECT_EQ(automatic, alone.getSendBufferSize());
    for (int i = 0; i < 199; ++i)
        crowd.push_back(std::make_unique<BulkSendScope>(socket));
    aloneScope.share();
    const int shared = kernelSendBuffer(sharedSendBufferSize(BulkSendScope::active()));
    EXPECT_EQ(shared, alone.getSendBufferSize()) << "automatic size was " << automatic;

    // As the crowd grows, even by a few, the buffer follows the share of
    // the crowd as it is: the burst's first senders keep no larger share
    // than those that came later.
    for (const int more : {10, BulkSendScope::active()})
    {
        const int grown = BulkSendScope::active() + more;
        while (BulkSendScope::active() < grown)
            crowd.push_back(std::make_unique<BulkSendScope>(socket));
        aloneScope.share();
        EXPECT_EQ(kernelSendBuffer(sharedSendBufferSize(BulkSendScope::active())), alone.getSendBufferSize())
            << BulkSendScope::active() << " senders";
    }
    // Never back up while the body lasts, when the crowd thins out.
    const int least = alone.getSendBufferSize();
    crowd.resize(crowd.size() / 2);
    aloneScope.share();
    EXPECT_EQ(least, alone.getSendBufferSize());
}
