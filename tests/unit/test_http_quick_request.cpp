// Which waiting requests a keep-alive loop thread may answer itself: one
// whole head without a body, for an endpoint that answers at once.
#include "http/QuickHttpRequest.h"
#include "netext/HttpFraming.h"

#include <Poco/Net/HTTPRequest.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace
{
struct Case
{
    const char* name;
    std::string bytes;
    bool quick;
};

const std::string UA = "User-Agent: t\r\n";

const Case CASES[] = {
    {"ping", "GET /ping HTTP/1.1\r\nHost: h\r\n" + UA + "\r\n", true},
    {"ping with query", "GET /ping?r=0.5&guid=x HTTP/1.1\r\n" + UA + "\r\n", true},
    {"head of hello", "HEAD /hello HTTP/1.1\r\n" + UA + "\r\n", true},
    {"options of latency file", "OPTIONS /files/latency.txt HTTP/1.1\r\n" + UA + "\r\n", true},
    {"index", "GET / HTTP/1.0\r\n\r\n", true},
    {"server id", "GET /server-id HTTP/1.1\r\n\r\n", true},
    {"capabilities", "GET /capabilities HTTP/1.1\r\n\r\n", true},
    {"getip", "GET /getip HTTP/1.1\r\n\r\n", true},
    {"uptime", "GET /uptime HTTP/1.1\r\n\r\n", true},

    {"head not complete", "GET /ping HTTP/1.1\r\nHost: h\r\n", false},
    {"bare line ends", "GET /ping HTTP/1.1\nHost: h\n\n", false},
    {"second request behind", "GET /ping HTTP/1.1\r\n\r\nGET /ping HTTP/1.1\r\n\r\n", false},
    {"bytes behind the head", "GET /ping HTTP/1.1\r\n\r\nx", false},
    {"download", "GET /download?size=1000 HTTP/1.1\r\n\r\n", false},
    {"image", "GET /random350x350.jpg HTTP/1.1\r\n\r\n", false},
    {"upload", "POST /upload HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false},
    {"upload statistics", "GET /upload-stats?guid=x HTTP/1.1\r\n\r\n", false},
    {"certificate challenge", "GET /.well-known/acme-challenge/ping HTTP/1.1\r\n\r\n", false},
    {"auth token", "GET /auth-token HTTP/1.1\r\n\r\n", false},
    {"unknown path", "GET /nothing HTTP/1.1\r\n\r\n", false},
    {"post to ping", "POST /ping HTTP/1.1\r\n\r\n", false},
    {"escaped path", "GET /pin%67 HTTP/1.1\r\n\r\n", false},
    {"body announced", "GET /ping HTTP/1.1\r\ncontent-LENGTH : 4\r\n\r\n", false},
    {"bare LF hides a length", "GET /ping HTTP/1.1\r\nHost: x\nContent-Length: 48\r\n\r\n", false},
    {"bare CR hides a length", "GET /ping HTTP/1.1\r\nHost: x\rContent-Length: 48\r\n\r\n", false},
    {"bare LF ends the request line", "GET /ping HTTP/1.1\nContent-Length: 48\r\n\r\n", false},
    {"length in a folded line", "GET /ping HTTP/1.1\r\nHost: x\r\n Content-Length: 48\r\n\r\n", false},
    {"folded line without a framing name", "GET /ping HTTP/1.1\r\nX-Note: a\r\n b\r\n\r\n", false},
    {"tab-folded line", "GET /ping HTTP/1.1\r\nX-Note: a\r\n\tb\r\n\r\n", false},
    {"blank before the colon of the coding", "GET /ping HTTP/1.1\r\nTransfer-Encoding\t: chunked\r\n\r\n", false},
    {"form feed before a length's name", "HEAD /ping HTTP/1.1\r\nUser-Agent: f\r\n\fContent-Length: 2\r\n\r\n", false},
    {"vertical tab after a coding's name", "GET /ping HTTP/1.1\r\nTransfer-Encoding\v: chunked\r\n\r\n", false},
    {"chunked body", "GET /ping HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", false},
    {"expects continue", "GET /ping HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", false},
    {"protocol switch", "GET /ping HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", false},
    {"no version", "GET /ping\r\n\r\n", false},
    {"other protocol", "GET /ping RTSP/1.0\r\n\r\n", false},
    {"no target", "GET\r\n\r\n", false},
    {"line protocol", "PING 1\r\n\r\n", false},
};

TEST(QuickHttpRequest, OnlyWholeBodilessHeadsOfInstantEndpoints)
{
    for (const Case& c : CASES)
        EXPECT_EQ(isQuickHttpRequest(c.bytes.data(), c.bytes.size()), c.quick) << c.name;
}

// The worker's reading of every head the loop thread may answer: the
// framework's parser finds no body in it, so nothing of a body is ever left
// behind by an answer given on the loop thread.
TEST(QuickHttpRequest, QuickHeadsHaveNoBodyForTheFrameworksParser)
{
    for (const Case& c : CASES)
    {
        if (!c.quick)
            continue;
        std::istringstream in(c.bytes);
        Poco::Net::HTTPRequest request;
        request.read(in);
        EXPECT_EQ(requestBodyFraming(request).kind, RequestBodyFraming::Kind::None) << c.name;
        EXPECT_FALSE(request.getChunkedTransferEncoding()) << c.name;
        EXPECT_FALSE(request.hasContentLength()) << c.name;
    }
}

TEST(QuickHttpRequest, NoPrefixOfAQuickRequestIsQuick)
{
    const std::string request = "GET /ping HTTP/1.1\r\nHost: h\r\n" + UA + "\r\n";
    for (std::size_t length = 0; length < request.size(); ++length)
        EXPECT_FALSE(isQuickHttpRequest(request.data(), length)) << length;
    EXPECT_TRUE(isQuickHttpRequest(request.data(), request.size()));
}
} // namespace
