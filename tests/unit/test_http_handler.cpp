// The request handler on a real application object, over a loopback HTTP
// connection: what the endpoints report to the shared server state (byte
// totals, unidentified tests), which the process does not show from outside.
#include "http_loopback.h"
#include "server_totals.h"

#include "app/KavroServer.h"
#include "http/KavroRequestHandlerFactory.h"
#include "http/UploadStatsStream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

using http_test::hasHeaderLine;
using http_test::LoopbackConnection;

namespace
{
// Each test gets a fresh KavroServer from the member initializer below, so the unidentified-test
// count and the byte totals belong to that test's server alone.
class HttpHandler : public ::testing::Test
{
protected:
    // Runs before any test body opens a connection, so the download data exists before the first
    // request reaches the server.
    void SetUp() override { server->generateDownloadData(); }

    std::unique_ptr<LoopbackConnection> connect()
    {
        // Every connection gets its own handler factory over the same server, so all connections
        // of one test add to one set of totals.
        return std::make_unique<LoopbackConnection>(new KavroRequestHandlerFactory(*server));
    }

    // Sends a GET and returns the body of its answer (by Content-Length).
    static std::string get(LoopbackConnection& c, const std::string& target, std::string* header = nullptr)
    {
        c.sendText("GET " + target + " HTTP/1.1\r\nHost: h\r\nUser-Agent: test\r\n\r\n");
        const std::string head = c.readHeader();
        if (header)
            *header = head;
        // The length comes from the first Content-Length field: 16 is the length of the searched
        // prefix, and stoul stops at the CR, so 'Content-Length: 1000' followed by CR LF yields
        // 1000. Without that field, as in a chunked answer, nothing is read and an empty string is
        // returned.
        const size_t at = head.find("Content-Length: ");
        if (at == std::string::npos)
            return "";
        return c.readExact(std::stoul(head.substr(at + 16)));
    }

    uint64_t downloaded() const { return server_totals::downloaded(*server); }
    // Callers pass the total they expect and compare the result with it, whereas the HEAD check
    // below reads downloaded() directly.
    uint64_t downloadedReaching(uint64_t expected) const
    {
        return server_totals::downloadedReaching(*server, expected);
    }
    uint64_t uploaded() const { return server_totals::uploaded(*server); }

    std::unique_ptr<KavroServer> server = std::make_unique<KavroServer>();
};
} // namespace

TEST_F(HttpHandler, DownloadsWithoutGuidCountOneUnidentifiedTestPerConnection)
{
    const int before = server->getTotalUnidentifiedTests();
    {
        auto c = connect();
        std::string header;
        // The size '1,000' with a digit group separator is served as 1000 bytes, and the answer
        // keeps the connection open for the next requests.
        const std::string body = get(*c, "/download?size=1,000", &header);
        EXPECT_TRUE(hasHeaderLine(header, "Connection: Keep-Alive")) << header;
        ASSERT_EQ(body.size(), 1000u);
        // The body equals the shared download buffer starting at its tenth byte.
        EXPECT_EQ(std::memcmp(body.data(), g_downloadBuffer + 9, 1000), 0);
        EXPECT_EQ(get(*c, "/download?size=10").size(), 10u);
        // The 250x250 image is exactly as long as the size table gives, 129145 bytes.
        EXPECT_EQ(get(*c, "/random250x250.jpg").size(), 129145u);
        // Three requests without a guid on one connection raise the count only once.
        EXPECT_EQ(server->getTotalUnidentifiedTests(), before + 1);
    }
    {
        auto c = connect();
        EXPECT_EQ(get(*c, "/download?size=10").size(), 10u);
        EXPECT_EQ(server->getTotalUnidentifiedTests(), before + 2);
        // A client that names itself is no unidentified test.
        EXPECT_EQ(get(*c, "/download?size=10&guid=g1").size(), 10u);
        EXPECT_EQ(server->getTotalUnidentifiedTests(), before + 2);
    }
    {
        // A GUID that cannot be a session key counts as none.
        auto c = connect();
        EXPECT_EQ(get(*c, "/download?size=10&guid=" + std::string(65, 'g')).size(), 10u);
        EXPECT_EQ(server->getTotalUnidentifiedTests(), before + 3);
    }
}

TEST_F(HttpHandler, TransferredBytesReachTheServerTotals)
{
    auto c = connect();
    const uint64_t down = downloaded();
    // The guid keeps this download out of the unidentified count, so only its bytes matter here.
    EXPECT_EQ(get(*c, "/download?size=1,000&guid=g2").size(), 1000u);
    EXPECT_EQ(downloadedReaching(down + 1000), down + 1000);
    // An image download adds its full table length, 245388 bytes, on top of the earlier 1000.
    EXPECT_EQ(get(*c, "/random350x350.jpg?guid=g2").size(), 245388u);
    EXPECT_EQ(downloadedReaching(down + 1000 + 245388), down + 1000 + 245388);
    // Nothing is counted for HEAD and OPTIONS.
    c->sendText("HEAD /download HTTP/1.1\r\nHost: h\r\nUser-Agent: t\r\n\r\n");
    // Without a size, HEAD of /download announces 10737418240 bytes; only the head is read, since
    // no body follows.
    EXPECT_TRUE(hasHeaderLine(c->readHeader(), "Content-Length: 10737418240"));
    EXPECT_EQ(downloaded(), down + 1000 + 245388);

    const uint64_t up = uploaded();
    const std::string body(20000, 'u');
    c->sendText("POST /upload?guid=g2 HTTP/1.1\r\nHost: h\r\nUser-Agent: t\r\nContent-Length: 20000\r\n\r\n" + body);
    const std::string header = c->readHeader();
    // The upload answer body is 'size=20000' plus a newline, 11 bytes.
    EXPECT_TRUE(hasHeaderLine(header, "Content-Length: 11")) << header;
    EXPECT_EQ(c->readExact(11), "size=20000\n");
    EXPECT_EQ(uploaded(), up + 20000);
}

TEST_F(HttpHandler, UploadStatsStreamReadingsWhileAnotherConnectionUploads)
{
    // The stream is opened first, with a reading every 50 ms over 3000 ms, so it is already
    // running when the uploads arrive.
    auto stats = connect();
    stats->sendText("GET /upload-stats?guid=g3&updatePeriodMillis=50&testDurationMillis=3000 HTTP/1.1\r\nHost: h\r\n"
                    "User-Agent: t\r\n\r\n");
    const std::string header = stats->readHeader();
    // The answer is chunked, so get() cannot read it; the body is read one byte at a time below.
    EXPECT_TRUE(hasHeaderLine(header, "Transfer-Encoding: chunked")) << header;
    EXPECT_TRUE(hasHeaderLine(header, "Content-Type: application/jsonl; charset=UTF-8")) << header;

    auto upload = connect();
    for (int i = 0; i < 3; ++i)
    {
        upload->sendText("POST /upload?guid=g3 HTTP/1.1\r\nHost: h\r\nUser-Agent: t\r\nContent-Length: 5000\r\n\r\n" +
                         std::string(5000, 'u'));
        upload->readHeader();
        EXPECT_EQ(upload->readExact(10), "size=5000\n");
    }

    // The chunked body: the empty statistics line first, then readings with rising index.
    std::string body;
    // Reading stops at the final zero-length chunk, at an empty read, or after 200 bytes, so only
    // the start of the stream is checked.
    for (int i = 0; i < 200 && body.find("0\r\n\r\n") == std::string::npos; ++i)
    {
        const std::string more = stats->readExact(1);
        if (more.empty())
            break;
        body += more;
    }
    EXPECT_NE(body.find("{\"t\":\"u\"}\n"), std::string::npos) << body;
    const size_t first = body.find("\"i\":0,");
    const size_t second = body.find("\"i\":1,");
    EXPECT_NE(first, std::string::npos) << body;
    EXPECT_NE(second, std::string::npos) << body;
    EXPECT_LT(first, second);
}

TEST(HttpUploadStatsRequest, DefaultsAndBounds)
{
    // Empty texts give the defaults: a 100 ms period, a 15000 ms duration and index 0.
    const UploadStatsRequest defaults = parseUploadStatsRequest("", "", "");
    EXPECT_EQ(defaults.updatePeriod.totalMilliseconds(), 100);
    EXPECT_EQ(defaults.testDuration.totalMilliseconds(), 15000);
    EXPECT_EQ(defaults.index, 0);

    // A digit group separator is accepted, so '1,500' reads as 1500 ms.
    const UploadStatsRequest given = parseUploadStatsRequest("250", "1,500", "7");
    EXPECT_EQ(given.updatePeriod.totalMilliseconds(), 250);
    EXPECT_EQ(given.testDuration.totalMilliseconds(), 1500);
    EXPECT_EQ(given.index, 7);

    // A negative index becomes 0, and a period that is not a number falls back to the 100 ms
    // default.
    EXPECT_EQ(parseUploadStatsRequest("x", "y", "-3").index, 0);
    EXPECT_EQ(parseUploadStatsRequest("x", "y", "z").updatePeriod.totalMilliseconds(), 100);
    // Huge values saturate instead of overflowing.
    const UploadStatsRequest huge = parseUploadStatsRequest("9223372036854775807", "9223372036854775807", "1");
    EXPECT_GE(huge.updatePeriod.totalMilliseconds(), 0);
    EXPECT_LE(huge.testDuration.totalMilliseconds(), 300000);
    // A negative duration becomes 0 rather than the default.
    EXPECT_EQ(parseUploadStatsRequest("-5", "-5", "").testDuration.totalMilliseconds(), 0);
}
