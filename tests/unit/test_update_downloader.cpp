// The archive and signature downloader against local stand-in services
// over HTTP and HTTPS (a test CA made at run time).
#include "download_test_service.h"
#include "tls/TLSInitializer.h"
#include "tls_fixture.h"
#include "tls_test_support.h"
#include "update/KavroDownloader.h"

#include <Poco/Delegate.h>
#include <Poco/Event.h>
#include <Poco/File.h>
#include <Poco/TemporaryFile.h>
#include <Poco/UUIDGenerator.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace
{
using download_test::RouteService;

// Drives KavroDownloader against local RouteService endpoints over plain HTTP and HTTPS, checking
// text and file downloads, the finished event, redirects, size caps, cancellation and deadlines.
// SetUp initialises the server with a random server ID, makes a localhost certificate from a test
// CA generated at run time, and adds that CA to the default client TLS context, whose verification
// mode is set to strict. tls() builds the matching server context for a secure RouteService.
// fetchText and fetchFile each run one blocking download and copy its errors into lastErrors
// before returning the final state, so a test reads lastErrors only after the call it checks.
class Downloader : public tls_test::ServerWithLog
{
protected:
    void SetUp() override
    {
        ServerWithLog::SetUp();
        // The client must verify service certificates; the wrong-name case below depends on a
        // certificate for another name being refused.
        config().setString("openSSL.client.verificationMode", "strict");
        std::string arg0 = "KavroServer";
        // Each test gets a fresh random server ID, passed as a command-line option.
        std::string arg1 = "--server-id=" + Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
        // A C-style argument vector ending in nullptr; the argc of 2 passed to init counts only
        // the two strings.
        char* argv[] = {arg0.data(), arg1.data(), nullptr};
        server->init(2, argv);
        // The test CA is made when the fixture is constructed; stop here if that failed, before a
        // localhost certificate is issued from it.
        ASSERT_TRUE(pki.ok);
        ASSERT_TRUE(pki.makeServerCertificate("localhost", "localhost"));
        // Registers the test CA under the name "test" in the client context, so downloads accept
        // certificates it signs.
        TLSInitializer::instance().addCaBundleToContext(TLSInitializer::instance().defaultClientContext(), "test",
                                                        tls_test::readFile(pki.caFile()));
        // dir is a TemporaryFile path used as the directory for downloaded files, so it must exist
        // before any file download into it.
        dir.createDirectories();
    }

    Poco::Net::Context::Ptr tls()
    {
        // VERIFY_NONE: the service never asks clients for a certificate; only the client side
        // verifies.
        return new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, pki.keyFile("localhost"),
                                      pki.certFile("localhost"), "", Poco::Net::Context::VERIFY_NONE);
    }

    std::string file(const std::string& name) const { return dir.path() + "/" + name; }

    // Runs a text download on this thread; returns the final state.
    KavroDownloader::DownloadState fetchText(const std::string& url, std::string& text, uint64_t cap = 1 << 20)
    {
        // The text form writes the body into text, limited to cap bytes (1 MiB by default).
        KavroDownloader downloader(server.get(), Poco::URI(url), &text, cap);
        // synDownload blocks until the download ends, so the state read below is final.
        downloader.synDownload();
        // The errors are copied out before the downloader is destroyed at return.
        lastErrors = downloader.getErrors();
        return downloader.getState();
    }

    KavroDownloader::DownloadState fetchFile(const std::string& url, const std::string& path, uint64_t cap = 1 << 20)
    {
        // Same as fetchText, but the body is saved to the file at path.
        KavroDownloader downloader(server.get(), Poco::URI(url), Poco::Path(path), cap);
        downloader.synDownload();
        lastErrors = downloader.getErrors();
        return downloader.getState();
    }

    tls_test::TestPki pki;
    Poco::TemporaryFile dir;
    std::vector<std::string> lastErrors;
};

// Counts finished events and lets a test wait for the first.
struct FinishRecorder
{
    // Runs on the download thread; last and count are stored before done is set, so a test that
    // wakes from the wait sees both.
    void onFinished(const void*, KavroDownloader::DownloadState& state)
    {
        last = state;
        ++count;
        done.set();
    }
    // Atomic because the download thread writes while the test thread reads.
    std::atomic<int> count{0};
    // Stays -1 until the first event arrives.
    std::atomic<int> last{-1};
    // Constructed with autoReset false, so once set it stays signalled for every later wait.
    Poco::Event done{false};
};
} // namespace

// The same checks run once against the plain service and once against the TLS one.
TEST_F(Downloader, FilesAndTextsOverHttpAndHttps)
{
    RouteService plain;
    RouteService secure(tls());
    std::string body;
    // Builds a body of comma-separated numbers just over 100000 bytes, well under the 1 << 20 cap
    // used below.
    for (int i = 0; body.size() < 100000; ++i)
        body += std::to_string(i) + ",";
    for (RouteService* service : {&plain, &secure})
    {
        SCOPED_TRACE(service->url(""));
        service->route("/archive.zip", download_test::body(body));
        service->route("/empty", download_test::body(""));

        KavroDownloader async(server.get(), Poco::URI(service->url("/archive.zip")), Poco::Path(file("archive.zip")), 1 << 20);
        FinishRecorder recorder;
        async.getFinishedEvent() += Poco::delegate(&recorder, &FinishRecorder::onFinished);
        // Returns true when the background fetch has started.
        ASSERT_TRUE(async.startAsynDownload());
        // Waits up to 20 s for the finished event.
        ASSERT_TRUE(recorder.done.tryWait(20000));
        EXPECT_FALSE(async.stopAsynDownload()); // only a running fetch is stopped
        EXPECT_EQ(recorder.count.load(), 1);
        // If the state is not FINISHED, the first error line is printed with the failure.
        ASSERT_EQ(recorder.last.load(), KavroDownloader::FINISHED) << async.getErrors().at(0);
        EXPECT_EQ(tls_test::readFile(file("archive.zip")), body);
        EXPECT_FALSE(async.startAsynDownload()); // one fetch per downloader

        // text starts non-empty, so an empty result shows that the body replaces its content
        // rather than being appended.
        std::string text = "previous";
        EXPECT_EQ(fetchText(service->url("/empty"), text), KavroDownloader::FINISHED);
        EXPECT_EQ(text, "");
        // An empty body still creates a file, of zero length.
        EXPECT_EQ(fetchFile(service->url("/empty"), file("empty")), KavroDownloader::FINISHED);
        EXPECT_TRUE(Poco::File(file("empty")).exists());
        EXPECT_EQ(Poco::File(file("empty")).getSize(), 0u);
    }
}

// The first target's path starts with /api/, so the server's short statistics are appended after
// its own query parameter; the second has /api/ only in its query and goes out unchanged.
TEST_F(Downloader, ApiPathsCarryTheShortStatistics)
{
    RouteService service(tls());
    service.route("/api/servers/latest", download_test::body("https://example.invalid/a.zip"));
    service.route("/other", download_test::body(""));
    std::string text;
    EXPECT_EQ(fetchText(service.url("/api/servers/latest?platform=Linux"), text), KavroDownloader::FINISHED);
    EXPECT_EQ(text, "https://example.invalid/a.zip");
    EXPECT_EQ(fetchText(service.url("/other?x=/api/"), text), KavroDownloader::FINISHED);

    // The request targets the service received, in order.
    const auto targets = service.targets();
    ASSERT_EQ(targets.size(), 2u);
    const auto parameters = Poco::URI(targets[0]).getQueryParameters();
    const auto statistics = server->retrieveShortStatsMap();
    // One parameter of its own plus one per statistics entry; with two entries, for example, three
    // parameters in all.
    ASSERT_EQ(parameters.size(), 1 + statistics.size());
    EXPECT_EQ(parameters[0], std::make_pair(std::string("platform"), std::string("Linux")));
    // The statistics follow the original parameter, in the map's iteration order.
    std::size_t at = 1;
    for (const auto& entry : statistics)
    {
        EXPECT_EQ(parameters[at].first, entry.first);
        EXPECT_FALSE(parameters[at].second.empty());
        // Each value holds only digits and minus signs, that is, integer text.
        EXPECT_EQ(parameters[at].second.find_first_not_of("-0123456789"), std::string::npos);
        ++at;
    }
    EXPECT_EQ(targets[1], "/other?x=/api/");
}

TEST_F(Downloader, FailuresEndInTheFailedStateWithTheirErrorLine)
{
    RouteService service(tls());
    std::string text;
    // A path with no route gives a 404, reported as exactly one error line with this prefix.
    EXPECT_EQ(fetchText(service.url("/missing"), text), KavroDownloader::FAILED);
    ASSERT_EQ(lastErrors.size(), 1u);
    // rfind at position 0 returning 0 tests for a prefix.
    EXPECT_EQ(lastErrors[0].rfind("Downloader: Cannot download data, error: ", 0), 0u) << lastErrors[0];
    EXPECT_NE(lastErrors[0].find("404"), std::string::npos) << lastErrors[0];

    service.route("/data", download_test::body("data"));
    // Missing parent directories are not created: the open fails and nothing under "no" appears.
    EXPECT_EQ(fetchFile(service.url("/data"), file("no/such/dir/data")), KavroDownloader::FAILED);
    EXPECT_FALSE(Poco::File(file("no")).exists());
    ASSERT_EQ(lastErrors.size(), 1u);
    EXPECT_NE(lastErrors[0].find("Downloader: Cannot open file (" + file("no/such/dir/data") + ") for write"),
              std::string::npos);

    // A certificate for another name is refused.
    tls_test::TestPki otherPki;
    ASSERT_TRUE(otherPki.makeServerCertificate("other", "other.invalid"));
    // The second CA is trusted as well, so the refusal must come from the name check and not from
    // an unknown issuer.
    TLSInitializer::instance().addCaBundleToContext(TLSInitializer::instance().defaultClientContext(), "test",
                                                    tls_test::readFile(otherPki.caFile()));
    RouteService wrongName(new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, otherPki.keyFile("other"),
                                                  otherPki.certFile("other"), "", Poco::Net::Context::VERIFY_NONE));
    wrongName.route("/data", download_test::body("data"));
    EXPECT_EQ(fetchText(wrongName.url("/data"), text), KavroDownloader::FAILED);
    // The refusal happens during the handshake, so no request reaches the service.
    EXPECT_TRUE(wrongName.targets().empty());
    ASSERT_EQ(lastErrors.size(), 1u);
    // The error line names the host the client expected.
    EXPECT_NE(lastErrors[0].find("localhost"), std::string::npos) << lastErrors[0];

    // A null server pointer is refused when the downloader is constructed.
    EXPECT_THROW(KavroDownloader(nullptr, Poco::URI("http://a/"), &text, 1), Poco::Exception);
    try
    {
        KavroDownloader(server.get(), Poco::URI(""), &text, 1);
        // Reached only if the constructor did not throw.
        ADD_FAILURE();
    }
    catch (const Poco::Exception& e)
    {
        EXPECT_EQ(e.message(), "Downloader: specify the uri");
    }
    try
    {
        // An empty save path is refused the same way, with its own message.
        KavroDownloader(server.get(), Poco::URI("http://a/"), Poco::Path(""), 1);
        ADD_FAILURE();
    }
    catch (const Poco::Exception& e)
    {
        EXPECT_EQ(e.message(), "Downloader: specify the path for file saving");
    }
}

TEST_F(Downloader, RedirectsAreFollowedButNeverDownToPlainHttp)
{
    RouteService plain;
    RouteService secure(tls());
    plain.route("/data", download_test::body("plain data"));
    // Plain HTTP redirecting up to HTTPS is followed.
    plain.route("/up", download_test::redirect(302, secure.url("/data")));
    secure.route("/data", download_test::body("secure data"));
    // A relative Location is resolved against the secure service.
    secure.route("/moved", download_test::redirect(301, "/data"));
    // HTTPS redirecting down to plain HTTP must be refused.
    secure.route("/down", download_test::redirect(307, plain.url("/data")));
    // Redirects to itself without end; the download has to end in FAILED.
    secure.route("/loop", download_test::redirect(302, "/loop"));
    // A non-HTTP scheme is refused.
    secure.route("/ftp", download_test::redirect(302, "ftp://localhost/data"));

    std::string text;
    EXPECT_EQ(fetchText(plain.url("/up"), text), KavroDownloader::FINISHED);
    EXPECT_EQ(text, "secure data");
    EXPECT_EQ(fetchText(secure.url("/moved"), text), KavroDownloader::FINISHED);
    EXPECT_EQ(text, "secure data");
    for (const char* path : {"/down", "/loop", "/ftp"})
    {
        SCOPED_TRACE(path);
        // Cleared so that an empty text afterwards shows nothing was stored.
        text.clear();
        EXPECT_EQ(fetchText(secure.url(path), text), KavroDownloader::FAILED);
        EXPECT_EQ(text, "");
    }
    // The plain service saw only the first request, never the redirected one.
    EXPECT_EQ(plain.targets(), std::vector<std::string>{"/up"});

    // redirectAllowed is static: http may go to http or https and https only to https, while any
    // other target scheme is refused.
    EXPECT_TRUE(KavroDownloader::redirectAllowed(Poco::URI("http://a/"), Poco::URI("http://b/")));
    EXPECT_TRUE(KavroDownloader::redirectAllowed(Poco::URI("http://a/"), Poco::URI("https://b/")));
    EXPECT_TRUE(KavroDownloader::redirectAllowed(Poco::URI("https://a/"), Poco::URI("https://b/")));
    EXPECT_FALSE(KavroDownloader::redirectAllowed(Poco::URI("https://a/"), Poco::URI("http://b/")));
    EXPECT_FALSE(KavroDownloader::redirectAllowed(Poco::URI("http://a/"), Poco::URI("file:///etc/passwd")));
}

TEST_F(Downloader, BodiesOverTheirCapAreNotStored)
{
    RouteService service(tls());
    const std::string body(5000, 'x');
    service.route("/sized", download_test::body(body));
    // A chunked body has no Content-Length, so the limit can only be found by counting the bytes
    // as they arrive.
    service.route("/chunked", download_test::chunked(body));
    for (const char* path : {"/sized", "/chunked"})
    {
        SCOPED_TRACE(path);
        // A cap one byte under the 5000-byte body fails and leaves no file behind.
        EXPECT_EQ(fetchFile(service.url(path), file("capped"), 4999), KavroDownloader::FAILED);
        EXPECT_FALSE(Poco::File(file("capped")).exists());
        ASSERT_EQ(lastErrors.size(), 1u);
        EXPECT_NE(lastErrors[0].find("exceeds the limit of 4999 bytes"), std::string::npos) << lastErrors[0];
        // A cap equal to the body size succeeds: a body of exactly the limit is allowed.
        EXPECT_EQ(fetchFile(service.url(path), file("capped"), 5000), KavroDownloader::FINISHED);
        EXPECT_EQ(tls_test::readFile(file("capped")), body);
    }
}

TEST_F(Downloader, CancelAndDeadlineEndASlowDownload)
{
    RouteService service(tls());
    // 1 KiB every 200 ms: far longer than the test waits.
    service.route("/slow", download_test::body(std::string(1 << 20, 's'), 200));

    // The 2 MiB cap is above the 1 MiB body, so only the cancel can end this download early.
    KavroDownloader cancelled(server.get(), Poco::URI(service.url("/slow")), Poco::Path(file("slow")), 1 << 21);
    FinishRecorder recorder;
    cancelled.getFinishedEvent() += Poco::delegate(&recorder, &FinishRecorder::onFinished);
    ASSERT_TRUE(cancelled.startAsynDownload());
    // Still unfinished after 700 ms, which shows the fetch is running when cancel is called.
    EXPECT_FALSE(recorder.done.tryWait(700));
    const auto cancelAt = std::chrono::steady_clock::now();
    // Called from the test thread while the fetch runs on its own thread.
    cancelled.cancel();
    // Not cancelled, the download runs 200 s to its end: 15 s is room for a
    // loaded machine that still shows it.
    ASSERT_TRUE(recorder.done.tryWait(20000));
    EXPECT_LT(std::chrono::steady_clock::now() - cancelAt, std::chrono::seconds(15));
    EXPECT_EQ(recorder.last.load(), KavroDownloader::FAILED);
    // The partly written file is removed.
    EXPECT_FALSE(Poco::File(file("slow")).exists());
    EXPECT_NE(cancelled.getErrors().at(0).find("Downloader: cancelled"), std::string::npos);

    KavroDownloader late(server.get(), Poco::URI(service.url("/slow")), Poco::Path(file("late")), 1 << 21);
    // Deadline 500 ms from now; synDownload returns false once it passes.
    late.setDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
    EXPECT_FALSE(late.synDownload());
    EXPECT_NE(late.getErrors().at(0).find("the download took too long"), std::string::npos);
    EXPECT_FALSE(Poco::File(file("late")).exists());

    // A cancel before the fetch: nothing reaches the service.
    const std::size_t seen = service.targets().size();
    KavroDownloader early(server.get(), Poco::URI(service.url("/slow")), Poco::Path(file("early")), 1 << 21);
    // Cancelled before any fetch starts.
    early.cancel();
    EXPECT_FALSE(early.synDownload());
    EXPECT_NE(early.getErrors().at(0).find("Downloader: cancelled"), std::string::npos);
    // No new request reached the service.
    EXPECT_EQ(service.targets().size(), seen);

    // A downloader released while its fetch runs ends the fetch first.
    {
        KavroDownloader released(server.get(), Poco::URI(service.url("/slow")), Poco::Path(file("released")), 1 << 21);
        ASSERT_TRUE(released.startAsynDownload());
    }
    // The partly written file is already gone once the destructor has returned.
    EXPECT_FALSE(Poco::File(file("released")).exists());
}
