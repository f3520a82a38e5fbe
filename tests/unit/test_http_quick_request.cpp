// Which waiting requests a keep-alive loop thread may answer itself: one
// whole head without a body, for an endpoint that answers at once.
#include "http/HttpTarget.h"
#include "http/QuickHttpRequest.h"
#include "netext/framing/FieldNames.h"
#include "netext/framing/HttpFraming.h"
#include "netext/framing/RequestHeadParser.h"
#include "netext/httpserver/HttpResponseHead.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>

namespace
{
// One buffer of raw connection bytes and whether the loop thread may answer it.
struct Case
{
    const char* name;
    std::string bytes;
    bool quick;
};

// Some quick cases send no User-Agent, so the quick check does not need one, while the canned
// answers below do.
const std::string UA = "User-Agent: t\r\n";

// The quick cases come first: a complete head ending in one CR LF CR LF with nothing behind it,
// for /ping, /hello, the latency file, the index and the status endpoints. A path is matched after
// percent-decoding, so /pin%67 reads as /ping, and an absolute target is matched after its
// authority. The refused cases cover incomplete heads, bare LF or CR line ends, trailing bytes,
// endpoints that stream or wait, targets the handler refuses, blanks inside the request line, any
// body framing, Expect, Upgrade, and a missing version or another protocol.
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
    {"escaped path", "GET /pin%67 HTTP/1.1\r\n\r\n", true},
    {"absolute target", "GET http://h:8080/ping HTTP/1.1\r\n" + UA + "\r\n", true},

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
    {"escaped path of an endpoint that waits", "GET /downloa%64 HTTP/1.1\r\n\r\n", false},
    // The endpoint is the one the handler reads from the target: an
    // absolute target's path follows its authority, and a target the
    // handler refuses (400) is left to it.
    {"absolute target without a path", "GET http://ping HTTP/1.1\r\n" + UA + "\r\n", false},
    {"target of another scheme without a path", "GET x://ping HTTP/1.1\r\n" + UA + "\r\n", false},
    {"port that is no number", "GET http://h:x/ping HTTP/1.1\r\n" + UA + "\r\n", false},
    {"port out of range", "GET http://h:99999/ping HTTP/1.1\r\n" + UA + "\r\n", false},
    {"IPv6 host without its bracket", "GET http://[::1/ping HTTP/1.1\r\n" + UA + "\r\n", false},
    {"broken escape in the path", "GET /ping%zz HTTP/1.1\r\n" + UA + "\r\n", false},
    {"broken escape in a query value", "GET /ping?guid=%4 HTTP/1.1\r\n" + UA + "\r\n", false},
    {"download behind a host", "GET http://h/download HTTP/1.1\r\n\r\n", false},
    // The head parser ends the target at any blank: the rest is
    // read as the version.
    {"tab inside the target", "GET /x\t/ping HTTP/1.1\r\n" + UA + "\r\n", false},
    {"form feed inside the target", "GET /x\f/ping HTTP/1.1\r\n" + UA + "\r\n", false},
    {"vertical tab inside the target", "GET /x\v/ping HTTP/1.1\r\n" + UA + "\r\n", false},
    {"tab ending the version", "GET /ping HTTP/1.\t\r\n" + UA + "\r\n", false},
    {"two spaces before the target", "GET  /ping HTTP/1.1\r\n" + UA + "\r\n", false},
    {"blank after the version", "GET /ping HTTP/1.1 \r\n" + UA + "\r\n", false},
    {"version past eight bytes", "GET /ping HTTP/1.10\r\n" + UA + "\r\n", false},
    {"body announced", "GET /ping HTTP/1.1\r\ncontent-LENGTH : 4\r\n\r\n", false},
    {"bare LF hides a length", "GET /ping HTTP/1.1\r\nHost: x\nContent-Length: 48\r\n\r\n", false},
    {"bare CR hides a length", "GET /ping HTTP/1.1\r\nHost: x\rContent-Length: 48\r\n\r\n", false},
    {"bare LF ends the request line", "GET /ping HTTP/1.1\nContent-Length: 48\r\n\r\n", false},
    {"length in a folded line", "GET /ping HTTP/1.1\r\nHost: x\r\n Content-Length: 48\r\n\r\n", false},
    {"folded line without a framing name", "GET /ping HTTP/1.1\r\nX-Note: a\r\n b\r\n\r\n", false},
    {"tab-folded line", "GET /ping HTTP/1.1\r\nX-Note: a\r\n\tb\r\n\r\n", false},
    // Refused by the worker (400): one reader skips it, another ends the
    // field before at it.
    {"line without a colon", "GET /ping HTTP/1.1\r\n" + UA + "no colon\r\n\r\n", false},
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

// Each case is checked with its full byte count, so bytes left behind the head are seen.
TEST(QuickHttpRequest, OnlyWholeBodilessHeadsOfInstantEndpoints)
{
    for (const Case& c : CASES)
        EXPECT_EQ(isQuickHttpRequest(c.bytes.data(), c.bytes.size()), c.quick) << c.name;
}

// The worker's reading of every head the loop thread may answer: the head
// parser finds no body in it, so nothing of a body is ever left behind by an
// answer given on the loop thread.
TEST(QuickHttpRequest, QuickHeadsHaveNoBodyForTheHeadParser)
{
    for (const Case& c : CASES)
    {
        // Heads that are not quick go to the worker, which reads any body itself.
        if (!c.quick)
            continue;
        std::istringstream in(c.bytes);
        Poco::Net::HTTPRequest request;
        // The head is parsed from the string's buffer, the same way the worker parses a
        // connection's stream.
        parseRequestHead(*in.rdbuf(), request);
        EXPECT_EQ(requestBodyFraming(request).kind, RequestBodyFraming::Kind::None) << c.name;
        // Poco's own chunked and length flags are checked as well as requestBodyFraming, so a
        // framing field that either one sees fails the case.
        EXPECT_FALSE(request.getChunkedTransferEncoding()) << c.name;
        EXPECT_FALSE(request.hasContentLength()) << c.name;
    }
}

// The endpoint of every quick head is the one the handler takes for the
// target the head parser reads from the same head.
TEST(QuickHttpRequest, EndpointIsTheHandlersForTheParsersTarget)
{
    for (const Case& c : CASES)
    {
        // Every case that readQuickHead accepts is checked, including those that are not quick, so
        // its route must agree with the handler's even where the request goes to the worker.
        const std::optional<QuickHead> head = readQuickHead(c.bytes);
        if (!head)
            continue;
        std::istringstream in(c.bytes);
        Poco::Net::HTTPRequest request;
        parseRequestHead(*in.rdbuf(), request);
        // readHttpTarget is the handler's reading of the parsed method and target, and a head that
        // readQuickHead accepts must not be refused here.
        const std::optional<HttpTarget> target = readHttpTarget(request.getMethod(), request.getURI());
        ASSERT_TRUE(target) << c.name;
        EXPECT_EQ(httpRouteName(target->match.route), httpRouteName(head->route)) << c.name;
    }
}

TEST(QuickHttpRequest, NoPrefixOfAQuickRequestIsQuick)
{
    const std::string request = "GET /ping HTTP/1.1\r\nHost: h\r\n" + UA + "\r\n";
    // Every shorter length, from empty up to one byte before the final LF, is refused, so a head
    // that arrives in pieces is not answered before it is whole.
    for (std::size_t length = 0; length < request.size(); ++length)
        EXPECT_FALSE(isQuickHttpRequest(request.data(), length)) << length;
    EXPECT_TRUE(isQuickHttpRequest(request.data(), request.size()));
}
} // namespace

// Which quick heads get the loop's own answer: plain GET and HEAD of the
// latency answers that ask for no CORS fields.
namespace
{
// A quick head and whether the loop answers it itself; keepAliveAsked is the expected keep-alive
// decision for the heads the loop answers.
struct CannedCase
{
    const char* name;
    std::string bytes;
    bool canned;
    // Defaults to false, so refused cases can leave it out.
    bool keepAliveAsked = false;
};

// This agent passes the filter in loopAnswer.
const std::string AGENT = "User-Agent: kavro-test/1.0\r\n";

// The loop's decision with a filter that holds back the agent "blocked" and
// the access log off.
std::optional<CannedAnswer> loopAnswer(const QuickHead& head, bool logged = false)
{
    // The filter receives the agent text and returns true to let it through; in these tests a head
    // whose agent is refused, or any call with logging on, gets no canned answer.
    return cannedAnswerFor(
        head, [](const std::string& agent) { return agent != "blocked"; }, logged);
}

// Builds count fields named X-F0, X-F1 and so on. Together with the agent field, fields(63) gives
// 64 fields, which are accepted, and fields(64) gives 65, which are refused.
std::string fields(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "X-F" + std::to_string(i) + ": v\r\n";
    return text;
}

// Every case here must parse as a quick head; only the loop's decision varies. For answered heads,
// HTTP/1.1 stays alive unless a close option appears anywhere in the Connection list, while
// HTTP/1.0 stays alive only when the list holds keep-alive. Refused cases cover OPTIONS, /hello,
// CORS fields, a missing or filtered agent, HTTP/1.2, malformed, too many or too long field names,
// and a repeated Connection field.
const CannedCase CANNED_CASES[] = {
    {"ping", "GET /ping HTTP/1.1\r\nHost: h\r\n" + AGENT + "\r\n", true, true},
    {"ping with a query", "GET /ping?r=0.5&guid=x&ct=y HTTP/1.1\r\n" + AGENT + "\r\n", true, true},
    {"ping, HTTP/1.0", "GET /ping HTTP/1.0\r\n" + AGENT + "\r\n", true, false},
    {"ping, HTTP/1.0 kept alive", "GET /ping HTTP/1.0\r\n" + AGENT + "Connection: Keep-Alive\r\n\r\n", true, true},
    {"ping, HTTP/1.0, empty Connection", "GET /ping HTTP/1.0\r\n" + AGENT + "Connection:  \r\n\r\n", true, false},
    {"ping, Connection: close", "GET /ping HTTP/1.1\r\n" + AGENT + "connection: CLOSE\r\n\r\n", true, false},
    // A close option anywhere in the list closes (see asksKeepAlive).
    {"ping, Connection: close after another", "GET /ping HTTP/1.1\r\n" + AGENT + "Connection: keep-alive, close\r\n\r\n",
     true, false},
    {"ping, Connection: close before another", "GET /ping HTTP/1.1\r\n" + AGENT + "Connection: Close ,Keep-Alive\r\n\r\n",
     true, false},
    {"ping, Connection: upgrade, close", "GET /ping HTTP/1.1\r\n" + AGENT + "Connection: upgrade, close\r\n\r\n", true,
     false},
    {"ping, Connection: te, close", "GET /ping HTTP/1.1\r\n" + AGENT + "Connection: te,\tclose\r\n\r\n", true, false},
    {"ping, HTTP/1.0, Connection: Upgrade", "GET /ping HTTP/1.0\r\n" + AGENT + "Connection: Upgrade\r\n\r\n", true,
     false},
    {"ping, HTTP/1.0, Connection: te", "GET /ping HTTP/1.0\r\n" + AGENT + "Connection: te\r\n\r\n", true, false},
    {"ping, HTTP/1.0, keep-alive among others", "GET /ping HTTP/1.0\r\n" + AGENT + "Connection: te, keep-alive\r\n\r\n",
     true, true},
    {"HEAD of ping", "HEAD /ping HTTP/1.1\r\n" + AGENT + "\r\n", true, true},
    {"latency file", "GET /files/latency.txt HTTP/1.1\r\n" + AGENT + "\r\n", true, true},
    {"agent with blanks around it", "GET /ping HTTP/1.1\r\nUser-Agent: \t kavro \t\r\n\r\n", true, true},
    // Read as sent, by the loop as by the handler: no agent "blocked", and
    // no Connection: close.
    {"encoded-word agent", "GET /ping HTTP/1.1\r\nUser-Agent: =?utf-8?q?blocked?=\r\n\r\n", true, true},
    {"encoded-word Connection", "GET /ping HTTP/1.1\r\n" + AGENT + "Connection: =?utf-8?q?close?=\r\n\r\n", true,
     true},
    {"escape in the query", "GET /ping?g=%41 HTTP/1.1\r\n" + AGENT + "\r\n", true, true},
    {"escaped path", "GET /files/latency%2etxt HTTP/1.1\r\n" + AGENT + "\r\n", true, true},
    {"absolute target", "GET http://h/ping HTTP/1.1\r\n" + AGENT + "\r\n", true, true},
    {"absolute target with a port", "HEAD https://[::1]:443/files/latency.txt HTTP/1.1\r\n" + AGENT + "\r\n",
     true, true},
    {"sixty-four fields", "GET /ping HTTP/1.1\r\n" + AGENT + fields(63) + "\r\n", true, true},

    {"OPTIONS of ping", "OPTIONS /ping HTTP/1.1\r\n" + AGENT + "\r\n", false},
    {"hello", "GET /hello HTTP/1.1\r\n" + AGENT + "\r\n", false},
    {"origin", "GET /ping HTTP/1.1\r\n" + AGENT + "origin: http://a.example\r\n\r\n", false},
    {"preflight method", "GET /ping HTTP/1.1\r\n" + AGENT + "Access-Control-Request-Method: GET\r\n\r\n", false},
    {"preflight fields", "GET /ping HTTP/1.1\r\n" + AGENT + "Access-Control-Request-Headers: x\r\n\r\n", false},
    {"no user agent", "GET /ping HTTP/1.1\r\n\r\n", false},
    {"user agent not let in", "GET /ping HTTP/1.1\r\nUser-Agent: blocked\r\n\r\n", false},
    {"version HTTP/1.2", "GET /ping HTTP/1.2\r\n" + AGENT + "\r\n", false},
    {"blank before a colon", "GET /ping HTTP/1.1\r\nUser-Agent : x\r\n\r\n", false},
    {"name with a slash", "GET /ping HTTP/1.1\r\n" + AGENT + "X/Y: v\r\n\r\n", false},
    {"sixty-five fields", "GET /ping HTTP/1.1\r\n" + AGENT + fields(64) + "\r\n", false},
    {"name of 65 bytes", "GET /ping HTTP/1.1\r\n" + AGENT + std::string(65, 'n') + ": v\r\n\r\n", false},
    // One list in two fields: the worker reads them together.
    {"two Connection fields", "GET /ping HTTP/1.1\r\n" + AGENT + "Connection: keep-alive\r\nConnection: close\r\n\r\n",
     false},
};

TEST(CannedAnswers, OnlyPlainLatencyHeadsWithoutCorsFields)
{
    for (const CannedCase& c : CANNED_CASES)
    {
        const std::optional<QuickHead> head = readQuickHead(c.bytes);
        // Every case is built to parse as a quick head, so the test stops here if one does not.
        ASSERT_TRUE(head) << c.name;
        const std::optional<CannedAnswer> answer = loopAnswer(*head);
        EXPECT_EQ(answer.has_value(), c.canned) << c.name;
        // With the access log on, the handler writes the record.
        EXPECT_FALSE(loopAnswer(*head, true)) << c.name;
        // Keep-alive is checked only where an answer was both expected and given; a missing answer
        // is already reported above.
        if (answer && c.canned)
        {
            EXPECT_EQ(answer->keepAliveAsked, c.keepAliveAsked) << c.name;
        }
    }
}

// Every head answered on the loop reads the same to the head parser the
// handler reads it with, in all the answer depends on: method, version, the
// endpoint of its target, user agent, keep-alive, and no CORS field.
TEST(CannedAnswers, TheHeadParserReadsACannedHeadAlike)
{
    for (const CannedCase& c : CANNED_CASES)
    {
        const std::optional<QuickHead> head = readQuickHead(c.bytes);
        ASSERT_TRUE(head) << c.name;
        const std::optional<CannedAnswer> answer = loopAnswer(*head);
        // Only heads the loop answers are compared, since the rest reach the handler and its own
        // parser.
        if (!answer)
            continue;
        std::istringstream in(c.bytes);
        Poco::Net::HTTPRequest request;
        parseRequestHead(*in.rdbuf(), request);
        EXPECT_EQ(request.getMethod(), head->method) << c.name;
        // The loop's version text must equal the version the parser reads, because the canned
        // answer repeats it.
        EXPECT_EQ(request.getVersion(), answer->version) << c.name;
        const std::optional<HttpTarget> target = readHttpTarget(request.getMethod(), request.getURI());
        ASSERT_TRUE(target) << c.name;
        EXPECT_EQ(httpRouteName(target->match.route), httpRouteName(head->route)) << c.name;
        // The agent must be present for both or for neither, and its value must match byte for
        // byte, so blanks around it are handled the same on both sides.
        EXPECT_EQ(request.has("User-Agent"), head->userAgent.has_value()) << c.name;
        if (head->userAgent)
        {
            EXPECT_EQ(request.get("User-Agent"), *head->userAgent) << c.name;
        }
        // asksKeepAlive is given the parser's version and its Connection value, empty when absent,
        // and must reach the loop's decision.
        EXPECT_EQ(asksKeepAlive(request.getVersion() == Poco::Net::HTTPMessage::HTTP_1_0, request.get("Connection", "")),
                  answer->keepAliveAsked)
            << c.name;
        // headOnly holds exactly for HEAD, so a GET always gets its body.
        EXPECT_EQ(answer->headOnly, request.getMethod() == Poco::Net::HTTPRequest::HTTP_HEAD) << c.name;
        // None of the three CORS request fields may be visible to the parser either, since the
        // loop answers without CORS fields.
        for (const char* name : {"Origin", "Access-Control-Request-Method", "Access-Control-Request-Headers"})
            EXPECT_FALSE(request.has(name)) << c.name << " " << name;
    }
}

// The canned text is what the framework's response, set up the way the
// connection sets up every answer, writes.
TEST(CannedAnswers, TextIsTheFrameworksAnswer)
{
    // The same fixed date text is given to both sides, so only the way each answer is built is
    // compared.
    const std::string date = "Wed, 16 Dec 2026 06:00:00 GMT";
    // All 16 combinations of version, keep-alive, HEAD and server text are built.
    for (const char* version : {"HTTP/1.0", "HTTP/1.1"})
        for (const bool keepAlive : {false, true})
            for (const bool headOnly : {false, true})
                for (const char* server : {"", "kavro/1.2"})
                {
                    CannedAnswer answer;
                    answer.version = version;
                    answer.headOnly = headOnly;
                    // Only the fields the canned text depends on are set: version, HEAD, content
                    // type and body.
                    answer.contentType = TEXT_PLAIN_TYPE;
                    answer.body = "pong\n";
                    std::string canned;
                    // The canned text is appended to an empty string, so it must equal the whole
                    // expected answer.
                    appendCannedAnswer(answer, keepAlive, date, server, canned);

                    Poco::Net::HTTPResponse response;
                    response.set(Poco::Net::HTTPResponse::DATE, date);
                    response.setVersion(version);
                    response.setKeepAlive(keepAlive);
                    // An empty server text means no Server field on either side.
                    if (*server)
                        response.set("Server", server);
                    response.setContentType(std::string(TEXT_PLAIN_TYPE));
                    // 5 is the length of 'pong' plus its newline, and it is announced for HEAD
                    // too, though no body follows.
                    response.setContentLength64(5);
                    std::string expected;
                    // appendResponseHead writes the framework's head, and the body is added only
                    // for GET, just as headOnly controls the canned text.
                    appendResponseHead(response, expected);
                    if (!headOnly)
                        expected += "pong\n";
                    // The failure message names the combination that differs.
                    EXPECT_EQ(canned, expected) << version << keepAlive << headOnly << server;
                }
}
} // namespace
