// The outbound HTTP client against local stand-in services.
#include "app/KavroHTTPClientSession.h"
#include "fake_http_service.h"
#include "tls/TLSInitializer.h"
#include "tls_fixture.h"
#include "tls_test_support.h"

#include <Poco/Net/SSLException.h>
#include <Poco/UUIDGenerator.h>

#include <chrono>
#include <map>

namespace
{
using fake_service::FakeService;

class OutboundClient : public tls_test::ServerWithLog
{
protected:
    void SetUp() override
    {
        ServerWithLog::SetUp();
        // The client context is built once per process; strict mode makes
        // the host-name check apply to loopback peers too.
        config().setString("openSSL.client.verificationMode", "strict");
        instanceId = initWithInstanceId();
        ASSERT_TRUE(pki.ok);
        // Trust the run-time test CA on top of whatever the context holds.
        TLSInitializer::instance().addCaBundleToContext(TLSInitializer::instance().defaultClientContext(), "test",
                                                        tls_test::readFile(pki.caFile()));
    }

    Poco::Net::Context::Ptr serverContext(const std::string& name, const std::string& host)
    {
        EXPECT_TRUE(pki.makeServerCertificate(name, host));
        return new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, pki.keyFile(name), pki.certFile(name), "",
                                      Poco::Net::Context::VERIFY_NONE);
    }

    bool strictClient() const
    {
        return TLSInitializer::instance().defaultClientContext()->verificationMode() == Poco::Net::Context::VERIFY_STRICT;
    }

    tls_test::TestPki pki;
    std::string instanceId;
};
} // namespace

TEST_F(OutboundClient, IdentifyingHeadersAndRequestShape)
{
    FakeService plain;
    FakeService secure(serverContext("localhost", "localhost"));
    struct Case
    {
        const char* scheme;
        unsigned short port;
    };
    const Case cases[] = {{"http", plain.port()}, {"https", secure.port()}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.scheme);
        const std::string base = std::string(c.scheme) + "://localhost:" + std::to_string(c.port);
        const Poco::URI uri(base + "/metrics/report?ip=1.2.3.4&ip=5.6.7.8");
        KavroHTTPClientSession session(uri);
        EXPECT_EQ(session.timeout(), Poco::Timespan(25, 0));
        EXPECT_TRUE(session.post(uri, "{\"a\":1}", "application/json"));
        const Poco::URI empty(base + "/empty");
        KavroHTTPClientSession second(empty);
        EXPECT_TRUE(second.post(empty, "", "text/plain"));
    }
    for (const FakeService* service : {&plain, &secure})
    {
        const auto seen = service->requests();
        ASSERT_EQ(seen.size(), 2u);
        for (const auto& request : seen)
        {
            EXPECT_EQ(request.method, "POST");
            EXPECT_EQ(request.count("User-Agent"), 1);
            EXPECT_EQ(request.count("X-KavroServer-Id"), 1);
            EXPECT_EQ(request.count("X-KavroServer-Capabilities"), 1);
            const std::map<std::string, std::string> expected = {
                {"User-Agent", KavroServer::getUserAgent()},
                {"X-KavroServer-Id", instanceId},
                {"X-KavroServer-Capabilities", "SERVER_HOST_AUTH,UPLOAD_STATS"}};
            for (const auto& header : request.headers)
            {
                const auto wanted = expected.find(header.first);
                EXPECT_TRUE(wanted == expected.end() || wanted->second == header.second) << header.first;
            }
        }
        EXPECT_EQ(seen[0].target, "/metrics/report?ip=1.2.3.4&ip=5.6.7.8");
        EXPECT_EQ(seen[0].body, "{\"a\":1}");
        EXPECT_EQ(seen[0].count("Content-Length"), 1);
        EXPECT_EQ(seen[1].target, "/empty");
        EXPECT_EQ(seen[1].count("Content-Length"), 0);
        EXPECT_EQ(seen[1].count("Content-Type"), 1);
    }
}

TEST_F(OutboundClient, StatusDecidesPostResult)
{
    FakeService service;
    const Poco::URI uri("http://127.0.0.1:" + std::to_string(service.port()) + "/r");
    const std::pair<int, bool> cases[] = {{199, false}, {200, true}, {204, true}, {299, true}, {300, false}, {500, false}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.first);
        service.setStatus(c.first);
        capture->clear();
        KavroHTTPClientSession session(uri);
        EXPECT_EQ(session.post(uri, "x", "text/plain"), c.second);
        const auto failures = logged("Cannot send the POST request to server '" + uri.toString() + "'");
        EXPECT_EQ(failures.size(), c.second ? 0u : 1u);
        if (!c.second && !failures.empty())
        {
            EXPECT_NE(failures[0].find("status: " + std::to_string(c.first)), std::string::npos) << failures[0];
        }
    }
    std::string body;
    service.setStatus(404);
    KavroHTTPClientSession session(uri);
    EXPECT_TRUE(session.get(uri, body));
    EXPECT_EQ(body, "ok");
}

TEST_F(OutboundClient, TimeOutEndsTheExchange)
{
    FakeService service;
    service.setDelayMs(20000);
    const Poco::URI uri("http://127.0.0.1:" + std::to_string(service.port()) + "/slow");
    KavroHTTPClientSession session(uri);
    session.setTimeout(Poco::Timespan(1, 0));
    EXPECT_EQ(session.timeout(), Poco::Timespan(1, 0));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(session.post(uri, "x", "text/plain"));
    // Liveness only: the answer would have come after 20 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    EXPECT_EQ(logged("Cannot send the POST request to server").size(), 1u);
}

TEST_F(OutboundClient, CertificateForAnotherHostIsRefused)
{
    if (!strictClient())
        GTEST_SKIP() << "the process's client context was made before strict mode was configured";
    FakeService right(serverContext("localhost", "localhost"));
    FakeService wrong(serverContext("other", "other.invalid"));
    const Poco::URI good("https://localhost:" + std::to_string(right.port()) + "/x");
    const Poco::URI bad("https://localhost:" + std::to_string(wrong.port()) + "/x");
    EXPECT_TRUE(KavroHTTPClientSession(good).post(good, "x", "text/plain"));
    EXPECT_FALSE(KavroHTTPClientSession(bad).post(bad, "x", "text/plain"));
    EXPECT_TRUE(wrong.requests().empty());
}

TEST_F(OutboundClient, UserInformationIsNeverLogged)
{
    FakeService service;
    service.setStatus(500);
    const std::string hostPort = "127.0.0.1:" + std::to_string(service.port());
    const Poco::URI uri("http://agent:s3cret@" + hostPort + "/r?q=1");
    KavroHTTPClientSession session(uri);
    EXPECT_FALSE(session.post(uri, "x", "text/plain"));
    std::string body;
    const Poco::URI closed("http://agent:s3cret@127.0.0.1:1/r");
    KavroHTTPClientSession refused(closed);
    EXPECT_FALSE(refused.get(closed, body));
    EXPECT_EQ(logged("'http://" + hostPort + "/r?q=1'").size(), 1u);
    EXPECT_EQ(logged("Cannot send the GET request to server http://127.0.0.1:1/r").size(), 1u);
    EXPECT_TRUE(logged("s3cret").empty());
    EXPECT_TRUE(logged("agent").empty());

    EXPECT_EQ(uriForLog(Poco::URI("https://u@h.example:8443/p")), "https://h.example:8443/p");
    EXPECT_EQ(uriForLog(Poco::URI("https://h.example/p")), "https://h.example/p");
}
