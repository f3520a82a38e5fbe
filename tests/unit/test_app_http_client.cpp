// The outbound HTTP client against local stand-in services.
#include "app/BoundedAnswer.h"
#include "app/ConnectionCanceller.h"
#include "app/KavroHTTPClientSession.h"
#include "fake_http_service.h"
#include "tls/TLSInitializer.h"
#include "tls_fixture.h"
#include "tls_test_support.h"

#include <Poco/Event.h>
#include <Poco/Exception.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/UUIDGenerator.h>

#include <atomic>
#include <chrono>
#include <istream>
#include <map>
#include <sstream>
#include <streambuf>
#include <thread>
#include <vector>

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

// --- bounded answers and cancels --------------------------------------------

namespace
{
// A body that never ends: every read gets more bytes; counts what was taken.
class EndlessBuffer : public std::streambuf
{
public:
    std::size_t served() const { return m_served; }

protected:
    int_type underflow() override
    {
        setg(m_chunk, m_chunk, m_chunk + sizeof(m_chunk));
        m_served += sizeof(m_chunk);
        return traits_type::to_int_type(m_chunk[0]);
    }

private:
    char m_chunk[1024] = {};
    std::size_t m_served = 0;
};

// Answers 200 with a chunked body that goes on until the client goes away
// (bounded: at most 1 GiB).
void endlessAnswer(int, const fake_service::SeenRequest&, Poco::Net::HTTPServerResponse& response)
{
    response.setChunkedTransferEncoding(true);
    std::ostream& out = response.send();
    const std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 16 * 1024 && out.good(); ++i)
        out << chunk << std::flush;
}
} // namespace

TEST(BoundedAnswer, ReadsUpToTheBoundAndRefusesMore)
{
    struct Case
    {
        std::size_t length;
        std::size_t bound;
        bool refused;
    };
    const Case cases[] = {{0, 0, false},    {0, 10, false},       {10, 10, false},       {11, 10, true},
                          {1, 0, true},     {4096, 4096, false},  {4097, 4096, true},    {100000, 65536, true},
                          {9000, 65536, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.length) + " of " + std::to_string(c.bound));
        std::istringstream in(std::string(c.length, 'a'));
        if (c.refused)
        {
            try
            {
                readBoundedAnswer(in, c.bound);
                ADD_FAILURE() << "no exception";
            }
            catch (const Poco::DataException& e)
            {
                EXPECT_EQ(e.message(), "the answer exceeds " + std::to_string(c.bound) + " bytes");
            }
            // Never more than one byte past the bound was taken.
            EXPECT_LE(static_cast<std::size_t>(in.tellg()), c.bound + 1);
        }
        else
        {
            EXPECT_EQ(readBoundedAnswer(in, c.bound), std::string(c.length, 'a'));
        }
    }
}

TEST(BoundedAnswer, AnEndlessBodyIsCutAfterTheBound)
{
    EndlessBuffer endless;
    std::istream in(&endless);
    EXPECT_THROW(readBoundedAnswer(in, 4096), Poco::DataException);
    EXPECT_LE(endless.served(), 4096u + 2048u);

    // A stream that failed (a broken connection) did not give the whole answer.
    std::istringstream broken("abc");
    broken.setstate(std::ios::badbit);
    EXPECT_THROW(readBoundedAnswer(broken, 10), Poco::IOException);
}

TEST(ConnectionCancellerTest, CancelShutsEveryAttachedSocketAndLaterOnes)
{
    Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
    Poco::Net::StreamSocket first(listener.address());
    Poco::Net::StreamSocket second(listener.address());
    Poco::Net::StreamSocket detached(listener.address());
    ConnectionCanceller canceller;
    {
        ConnectionCanceller::Attachment gone(canceller, detached.impl()->sockfd());
    }
    ConnectionCanceller::Attachment a(canceller, first.impl()->sockfd());
    ConnectionCanceller::Attachment b(canceller, second.impl()->sockfd());
    EXPECT_FALSE(canceller.cancelled());
    canceller.cancel();
    EXPECT_TRUE(canceller.cancelled());
    char byte = 0;
    // A shut-down socket reads its end at once; the detached one still waits.
    EXPECT_EQ(first.receiveBytes(&byte, 1), 0);
    EXPECT_EQ(second.receiveBytes(&byte, 1), 0);
    detached.setReceiveTimeout(Poco::Timespan(0, 100000));
    EXPECT_THROW(detached.receiveBytes(&byte, 1), Poco::TimeoutException);
    // A socket attached after the cancel is shut at once.
    Poco::Net::StreamSocket late(listener.address());
    ConnectionCanceller::Attachment c(canceller, late.impl()->sockfd());
    EXPECT_EQ(late.receiveBytes(&byte, 1), 0);
}

TEST(ConnectionCancellerTest, ACancelAfterTheOwnerClosedItsSocketNeverReachesTheNumbersNextSocket)
{
    Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
    Poco::Net::StreamSocket owned(listener.address());
    Poco::Net::StreamSocket ownedPeer = listener.acceptConnection();
    ConnectionCanceller canceller;
    ConnectionCanceller::Attachment attachment(canceller, owned.impl()->sockfd());
    const poco_socket_t number = owned.impl()->sockfd();
    // The owner closes its socket while it is still attached, as the
    // framework's client session does on an error; the next socket made
    // takes the lowest free number, the one just given up.
    owned.close();
    Poco::Net::StreamSocket other(Poco::Net::SocketAddress::IPv4);
    ASSERT_EQ(other.impl()->sockfd(), number);
    other.connect(listener.address());
    Poco::Net::StreamSocket otherPeer = listener.acceptConnection();

    canceller.cancel();
    // The socket that took the number carries bytes both ways still.
    const Poco::Timespan wait(5, 0);
    char byte = 0;
    other.setReceiveTimeout(wait);
    otherPeer.setReceiveTimeout(wait);
    ASSERT_EQ(other.sendBytes("a", 1), 1);
    EXPECT_EQ(otherPeer.receiveBytes(&byte, 1), 1);
    ASSERT_EQ(otherPeer.sendBytes("b", 1), 1);
    EXPECT_EQ(other.receiveBytes(&byte, 1), 1);
    // The attached socket was shut down: its peer reads the end.
    ownedPeer.setReceiveTimeout(wait);
    EXPECT_EQ(ownedPeer.receiveBytes(&byte, 1), 0);
}

TEST_F(OutboundClient, AnEndlessAnswerIsCutAndTheExchangeFails)
{
    FakeService plain(nullptr, endlessAnswer);
    FakeService secure(serverContext("localhost", "localhost"), endlessAnswer);
    for (const FakeService* service : {&plain, &secure})
    {
        const std::string scheme = service == &plain ? "http" : "https";
        SCOPED_TRACE(scheme);
        capture->clear();
        const Poco::URI uri(scheme + "://localhost:" + std::to_string(service->port()) + "/endless");
        KavroHTTPClientSession session(uri);
        EXPECT_FALSE(session.post(uri, "x", "text/plain"));
        EXPECT_EQ(logged("the answer exceeds 4096 bytes").size(), 1u);
        std::string body;
        EXPECT_FALSE(KavroHTTPClientSession(uri).get(uri, body));
        EXPECT_EQ(service->requests().size(), 2u);
    }
}

namespace
{
// Stands between the client and a service: passes the client's bytes on at
// once, and the service's too until trickle is set; from then on it hands
// them to the client one at a time, 20 ms apart, so that every piece of the
// answer, a TLS record included, comes in many pieces.
class TricklingRelay
{
public:
    explicit TricklingRelay(unsigned short servicePort)
        : m_listener(Poco::Net::SocketAddress("127.0.0.1", 0)), m_service("127.0.0.1", servicePort)
    {
        m_thread = std::thread([this] { run(); });
    }
    ~TricklingRelay()
    {
        m_stop = true;
        m_thread.join();
    }
    unsigned short port() const { return m_listener.address().port(); }

    std::atomic<bool> trickle{false};

private:
    void run()
    {
        const Poco::Timespan slice(0, 50000);
        if (!m_listener.poll(Poco::Timespan(20, 0), Poco::Net::Socket::SELECT_READ))
            return;
        Poco::Net::StreamSocket client = m_listener.acceptConnection();
        Poco::Net::StreamSocket service(m_service);
        char buffer[16384];
        // Bounded by the stop flag and by 60 s of relaying.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!m_stop && std::chrono::steady_clock::now() < giveUp)
        {
            try
            {
                if (client.poll(0, Poco::Net::Socket::SELECT_READ))
                {
                    const int n = client.receiveBytes(buffer, sizeof(buffer));
                    if (n <= 0)
                        return;
                    service.sendBytes(buffer, n);
                }
                if (service.poll(slice, Poco::Net::Socket::SELECT_READ))
                {
                    const int n = service.receiveBytes(buffer, trickle ? 1 : static_cast<int>(sizeof(buffer)));
                    if (n <= 0)
                        return;
                    client.sendBytes(buffer, n);
                    if (trickle)
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
            catch (const Poco::Exception&)
            {
                return;
            }
        }
    }

    Poco::Net::ServerSocket m_listener;
    Poco::Net::SocketAddress m_service;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
} // namespace

TEST_F(OutboundClient, ATrickledAnswerEndsAtTheTimeOutOverPlainAndTls)
{
    for (const bool tls : {false, true})
    {
        SCOPED_TRACE(tls ? "https" : "http");
        std::atomic<TricklingRelay*> relay{nullptr};
        FakeService service(tls ? serverContext("localhost", "localhost") : nullptr,
                            [&](int, const fake_service::SeenRequest&, Poco::Net::HTTPServerResponse& response) {
                                // The answer, a few records, comes a byte every 20 ms: over a minute.
                                relay.load()->trickle = true;
                                const std::string body(4000, 't');
                                response.setContentLength(static_cast<std::streamsize>(body.size()));
                                response.send() << body;
                            });
        TricklingRelay between(service.port());
        relay = &between;
        const Poco::URI uri(std::string(tls ? "https" : "http") + "://localhost:" + std::to_string(between.port()) +
                            "/trickle");
        KavroHTTPClientSession session(uri);
        session.setTimeout(Poco::Timespan(1, 0));
        capture->clear();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(session.post(uri, "x", "text/plain"));
        // Liveness only: each byte comes well within the time-out, the
        // whole answer after more than a minute.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
        EXPECT_EQ(logged("the outbound request did not end within its time-out").size(), 1u);
    }
}

TEST_F(OutboundClient, TheOwnersCancelEndsAnExchangeThatWaitsForItsAnswer)
{
    Poco::Event seen;
    Poco::Event release;
    FakeService silent(nullptr, [&](int, const fake_service::SeenRequest&, Poco::Net::HTTPServerResponse& response) {
        seen.set();
        release.tryWait(20000);
        response.setContentLength(0);
        response.send();
    });
    const Poco::URI uri("http://127.0.0.1:" + std::to_string(silent.port()) + "/silent");
    ConnectionCanceller canceller;
    bool posted = true;
    std::thread exchange([&] {
        KavroHTTPClientSession session(uri, &canceller);
        posted = session.post(uri, "x", "text/plain");
    });
    ASSERT_TRUE(seen.tryWait(20000));
    const auto start = std::chrono::steady_clock::now();
    canceller.cancel();
    exchange.join();
    // Liveness only: without the cancel the answer would come after 20 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    release.set();
    EXPECT_FALSE(posted);
    // The exchange failed for its cancel, not for an answer cut short.
    EXPECT_EQ(logged("the outbound request was cancelled").size(), 1u);
    // A cancelled owner makes no further request.
    KavroHTTPClientSession later(uri, &canceller);
    EXPECT_FALSE(later.post(uri, "x", "text/plain"));
    EXPECT_EQ(silent.requests().size(), 1u);
    EXPECT_EQ(logged("the outbound request was cancelled").size(), 2u);
}

TEST_F(OutboundClient, TheOwnersCancelEndsAConnectThatHangs)
{
    // A listener whose queue is full and that never accepts: the kernel
    // drops further connection attempts, so a connect waits.
    Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0), 0);
    std::vector<Poco::Net::StreamSocket> fillers;
    for (int i = 0; i < 4; ++i)
    {
        Poco::Net::StreamSocket filler;
        filler.connectNB(listener.address());
        fillers.push_back(filler);
    }
    const Poco::URI uri("http://127.0.0.1:" + std::to_string(listener.address().port()) + "/hangs");
    ConnectionCanceller canceller;
    bool posted = true;
    std::thread exchange([&] {
        KavroHTTPClientSession session(uri, &canceller);
        posted = session.post(uri, "x", "text/plain");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    canceller.cancel();
    exchange.join();
    // Liveness only: the connect would otherwise wait for the 25 s time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(posted);
    EXPECT_EQ(logged("the outbound request was cancelled").size(), 1u);
}
