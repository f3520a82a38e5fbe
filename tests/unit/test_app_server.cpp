// The application object's shared state, exercised without serving.
#include "app/Config.h"
#include "app/KavroServer.h"

#include <Poco/Exception.h>
#include <Poco/UUIDGenerator.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace
{
// Each test gets a fresh KavroServer, destroyed after it. The first test expects the constructed
// object to be what KavroServer::instance() returns.
class ServerState : public ::testing::Test
{
protected:
    std::unique_ptr<KavroServer> server = std::make_unique<KavroServer>();
};
} // namespace

TEST_F(ServerState, InstanceIdThrowsUntilFixed)
{
    // On a new server the instance id is unset, and reading it throws Poco::NullValueException
    // rather than returning an empty value.
    EXPECT_THROW(server->getServerInstanceId(), Poco::NullValueException);
    EXPECT_EQ(&KavroServer::instance(), server.get());
}

TEST_F(ServerState, AssignDefaultConfigValue)
{
    const Config::UrlTrimTrailingSlash trim;
    struct Case
    {
        const char* value; // nullptr: key absent
        bool required;
        const char* expected;
    };
    // An absent key takes the default. A present value loses one trailing slash, so two slashes
    // leave one. An empty result is kept unless required, in which case the default replaces it:
    // "/" gives "" when optional and the default when required.
    const Case cases[] = {
        {nullptr, false, "https://d.example"},
        {"https://a.example/", false, "https://a.example"},
        {"https://a.example//", false, "https://a.example/"},
        {"https://a.example", false, "https://a.example"},
        {"", false, ""},
        {"/", false, ""},
        {"/", true, "https://d.example"},
        {"", true, "https://d.example"},
    };
    for (const auto& c : cases)
    {
        // The configuration is global, so the key is removed first. Otherwise a value left by the
        // previous case could stand in for "absent".
        config().remove("KavroServer.test.url");
        if (c.value)
            config().setString("KavroServer.test.url", c.value);
        EXPECT_EQ(server->assignDefaultConfigValue("KavroServer.test.url", "https://d.example", trim, c.required), c.expected)
            << (c.value ? c.value : "(absent)");
        // The chosen value is also written back under its key, so later readers of the
        // configuration see the processed text.
        EXPECT_EQ(config().getString("KavroServer.test.url"), c.expected);
    }
}

TEST_F(ServerState, ServiceUrlsAreWrittenBack)
{
    config().setString("KavroServer.apiUrl", "https://api.test.example/");
    // assignDefaultConfig trims the configured API URL and stores it both in g_kavroApiUrl and
    // back under its key. hostApiUrl, which is not set here, still ends up non-empty and without a
    // trailing slash.
    server->assignDefaultConfig();
    EXPECT_EQ(g_kavroApiUrl, "https://api.test.example");
    EXPECT_EQ(config().getString("KavroServer.apiUrl"), "https://api.test.example");
    EXPECT_FALSE(config().getString("KavroServer.hostApiUrl").empty());
    EXPECT_EQ(config().getString("KavroServer.hostApiUrl").back() == '/', false);
}

TEST_F(ServerState, PacketLossRecordsOnlyCountForCreatedGuids)
{
    // Packets for a GUID with no record are dropped, so reading gives a zeroed result.
    server->incrementPacketsReceived("g", 1);
    EXPECT_EQ(server->getPacketLossResult("g").received, 0u);
    server->createPacketLossResult("g");
    server->incrementPacketsReceived("g", 5);
    server->incrementPacketsReceived("g", 5);
    server->incrementPacketsReceived("g", 7);
    auto r = server->getPacketLossResult("g");
    EXPECT_EQ(r.received, 3u);
    EXPECT_EQ(r.duplicates, 1u);
    EXPECT_EQ(r.highestSequence, 7);

    // Creating again for an existing GUID starts its record over and returns a new token. Clearing
    // with the current token removes the record, so the packet after the clear is not counted.
    const uint64_t opening = server->createPacketLossResult("g");
    EXPECT_EQ(server->getPacketLossResult("g").received, 0u);
    server->incrementPacketsReceived("g", 1);
    server->clearPacketLossResult("g", opening);
    server->incrementPacketsReceived("g", 1);
    EXPECT_EQ(server->getPacketLossResult("g").received, 0u);

    // The empty GUID never gets a record: creation returns 0 and its packets are ignored.
    EXPECT_EQ(server->createPacketLossResult(""), 0u);
    server->incrementPacketsReceived("", 1);
    EXPECT_EQ(server->getPacketLossResult("").received, 0u);
}

TEST_F(ServerState, AConnectionThatEndsLateLeavesTheRecordANewerOneOpenedForItsGuid)
{
    // A client that comes back with the same GUID on a new connection while
    // its old connection has not ended yet: the old one's end must not
    // clear what the new one counts.
    const uint64_t first = server->createPacketLossResult("g");
    // Each creation returns a distinct token. Clearing with the older token leaves the newer
    // record in place, so packet 2 is counted alongside 1, for 2 received. Only the matching token
    // removes it.
    const uint64_t second = server->createPacketLossResult("g");
    EXPECT_NE(first, second);
    server->incrementPacketsReceived("g", 1);
    server->clearPacketLossResult("g", first);
    server->incrementPacketsReceived("g", 2);
    EXPECT_EQ(server->getPacketLossResult("g").received, 2u);
    server->clearPacketLossResult("g", second);
    server->incrementPacketsReceived("g", 3);
    EXPECT_EQ(server->getPacketLossResult("g").received, 0u);
}

TEST_F(ServerState, ByteCountersAndUniqueTests)
{
    // Uploaded bytes count into the total even without a GUID. A zero-byte record with a GUID adds
    // no unique test.
    server->recordUploadedBytes("", 100);
    server->recordUploadedBytes("guid-a", 0);
    EXPECT_EQ(server->getTotalUploadedBytes().total.load(), 100u);
    EXPECT_EQ(server->getTotalUniqueTests(), 0);

    // Unique tests count distinct GUIDs that recorded bytes: guid-a twice and guid-b once give 2.
    // A GUID's session context is one shared object across lookups.
    server->recordDownloadedBytes("guid-a", 10);
    server->recordDownloadedBytes("guid-a", 10);
    server->recordDownloadedBytes("guid-b", 1);
    EXPECT_EQ(server->getTotalDownloadedBytes().total.load(), 21u);
    EXPECT_EQ(server->getTotalUniqueTests(), 2);
    EXPECT_EQ(server->getClientSessionContext("guid-a").get(), server->getClientSessionContext("guid-a").get());
}

TEST_F(ServerState, MetricsReportLosesNoBytes)
{
    KavroServer::BytesTransferred down, up;
    server->recordDownloadedBytes("", 50);
    // The test relies on each retrieve leaving total minus lastReported as the bytes not yet
    // reported. Here that is 50 downloaded bytes and no uploaded ones.
    server->retrieveBytesTransferredMetrics(down, up);
    EXPECT_EQ(down.total.load() - down.lastReported, 50u);
    EXPECT_EQ(up.total.load() - up.lastReported, 0u);

    // Bytes counted concurrently with reports are reported exactly once.
    std::thread writer([&] {
        for (int i = 0; i < 100000; ++i)
            server->recordDownloadedBytes("", 1);
    });
    // A writer adds 100000 single bytes while reports run. Summing the per-report differences,
    // plus one last report after the join, must give exactly 100000. A byte counted between
    // reading the total and marking it reported would otherwise be lost or counted twice.
    uint64_t reported = 0;
    for (int i = 0; i < 1000; ++i)
    {
        server->retrieveBytesTransferredMetrics(down, up);
        reported += down.total.load() - down.lastReported;
    }
    writer.join();
    server->retrieveBytesTransferredMetrics(down, up);
    reported += down.total.load() - down.lastReported;
    EXPECT_EQ(reported, 100000u);
}

TEST_F(ServerState, IdentityTexts)
{
    // The capability list and the agent prefix are fixed. The agent also carries the build text, a
    // Poco major version of 1 and a core count.
    EXPECT_EQ(server->getCapabilities(), (std::vector<std::string>{"SERVER_HOST_AUTH", "UPLOAD_STATS"}));
    const std::string agent = KavroServer::getUserAgent();
    EXPECT_EQ(agent.rfind("KavroServer/2.9.2.9 (", 0), 0u) << agent;
    EXPECT_NE(agent.find("; build 2021-11-30.2027.d3ae4c0) Poco/1."), std::string::npos) << agent;
    EXPECT_NE(agent.find(" cores)"), std::string::npos) << agent;
}

TEST_F(ServerState, UserAgentFilterDisabledAllowsAll)
{
    // With the filter disabled, every agent is allowed, including one the block-list pattern
    // "curl/.*" would match.
    EXPECT_TRUE(server->isUserAgentAllowed("curl/8.0"));
}

TEST_F(ServerState, TracerouteRefusals)
{
    int queued = -1, executing = -1;
    // A refused initiation still writes 0 to both out counters. The empty-GUID call shows that
    // null counter pointers are accepted.
    EXPECT_FALSE(server->tracerouteInitiate("g", "2001:db8::1", "o", "", &queued, &executing));
    EXPECT_EQ(queued, 0);
    EXPECT_EQ(executing, 0);
    EXPECT_FALSE(server->tracerouteInitiate("", "1.2.3.4", "o", "", nullptr, nullptr));
}

TEST_F(ServerState, DownloadBlock)
{
    // The generated block is 2097152 bytes and starts with "DOWNLOAD ". Every later byte lies
    // within 32..127, and each value in that range occurs at least once.
    server->generateDownloadData();
    ASSERT_EQ(g_downloadBufferSize, 2097152);
    EXPECT_EQ(std::string(g_downloadBuffer, 9), "DOWNLOAD ");
    int histogram[256] = {};
    for (int64_t i = 9; i < g_downloadBufferSize; ++i)
        ++histogram[static_cast<unsigned char>(g_downloadBuffer[i])];
    for (int b = 0; b < 256; ++b)
    {
        if (b < 32 || b > 127)
            EXPECT_EQ(histogram[b], 0) << b;
        else
            EXPECT_GT(histogram[b], 0) << b;
    }
}
