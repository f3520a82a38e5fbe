// The metrics uploader against a local stand-in for the API service: the
// interval rules, when uploads come and how the thread ends.
#include "app/KavroServer.h"
#include "fake_http_service.h"
#include "metrics/MetricsUploader.h"
#include "tls_fixture.h"

#include <Poco/JSON/Parser.h>
#include <Poco/Thread.h>
#include <Poco/UUIDGenerator.h>

#include <chrono>
#include <climits>
#include <set>
#include <string>
#include <vector>

namespace
{
using fake_service::FakeService;
using Clock = std::chrono::steady_clock;

// Fixture for every uploader test: a server initialised with a random id, an uploader built over
// it, and the global API address put back after each test.
class MetricsUpload : public tls_test::ServerWithLog
{
protected:
    void SetUp() override
    {
        // The base SetUp runs first, because it provides the `server` and `capture` members used
        // below.
        ServerWithLog::SetUp();
        std::string arg0 = "KavroServer";
        // Each test gets a new random id, so no two tests share one; the upload tests check that
        // the id header is present.
        std::string arg1 = "--server-id=" + Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
        // The pointers refer to arg0 and arg1, which outlive the init call; argc 2 counts the two
        // strings but not the closing nullptr.
        char* argv[] = {arg0.data(), arg1.data(), nullptr};
        server->init(2, argv);
        // The global address is saved before any test changes it, so TearDown can restore it for
        // the tests that follow.
        savedApiUrl = g_kavroApiUrl;
        uploader = std::make_unique<MetricsUploader>(*server);
    }

    void TearDown() override
    {
        // The uploader goes first, before the address it reads is restored and before the base
        // tears down the server it holds a reference to.
        uploader.reset();
        g_kavroApiUrl = savedApiUrl;
        ServerWithLog::TearDown();
    }

    void useService(const FakeService& service)
    {
        // Only the port varies: the uploader appends "/api/servers/metrics" itself, as the
        // invalid-url message in a later test shows.
        g_kavroApiUrl = "http://127.0.0.1:" + std::to_string(service.port());
    }

    // Starts uploading to the service every interval of the given minutes,
    // each minuteMs long (0: a real minute).
    bool startUploading(const FakeService& service, int minutes, int64_t minuteMs = 0)
    {
        // Both timing settings are applied before start, so the thread begins with them; the
        // callers assert that start returned true.
        useService(service);
        uploader->setMinuteMilliseconds(minuteMs);
        uploader->setIntervalMinutes(minutes);
        return uploader->start();
    }

    // Captured messages that contain the fragment.
    std::vector<Poco::Message> messages(const std::string& fragment) const
    {
        std::vector<Poco::Message> found;
        // A fragment matches anywhere in a message's text, not only at its start.
        for (const Poco::Message& message : capture->messages())
            if (message.getText().find(fragment) != std::string::npos)
                found.push_back(message);
        return found;
    }

    // Waits (bounded) until the fragment has been logged count times.
    bool waitForLogged(const std::string& fragment, std::size_t count)
    {
        // The 30-second bound makes a broken uploader fail the test instead of hanging it; the log
        // is polled every 20 ms.
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline)
        {
            // The check is at least count, not exactly count, because more lines may arrive
            // between two polls.
            if (messages(fragment).size() >= count)
                return true;
            Poco::Thread::sleep(20);
        }
        return false;
    }

    static bool waitForRequests(const FakeService& service, std::size_t count)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline)
        {
            if (service.requests().size() >= count)
                return true;
            Poco::Thread::sleep(20);
        }
        return false;
    }

    std::string savedApiUrl;
    std::unique_ptr<MetricsUploader> uploader;
};

// 35791 is the largest minute count whose milliseconds fit a signed 32-bit int: 35791 × 60000 =
// 2,147,460,000 ≤ 2,147,483,647, while 35792 × 60000 = 2,147,520,000 does not fit; negative counts
// disable uploads without a warning.
TEST_F(MetricsUpload, IntervalRules)
{
    struct Case
    {
        int minutes;
        int64_t expectedMinutes;
        const char* debugLine;
        bool warned;
    };
    const Case cases[] = {
        {60, 60, "Sending metrics every 60 minutes", false},
        {1, 1, "Sending metrics every 1 minutes", false},
        {0, 0, "Metrics updates disabled", false},
        {-5, 0, "Metrics updates disabled", false},
        {35791, 35791, "Sending metrics every 35791 minutes", false},
        // Beyond that the milliseconds would not fit 32 bits: the longest supported interval is used.
        {35792, 35791, "Sending metrics every 35791 minutes", true},
        {INT_MAX, 35791, "Sending metrics every 35791 minutes", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.minutes);
        // The log is cleared so that each case counts only the lines its own call wrote.
        capture->clear();
        uploader->setIntervalMinutes(c.minutes);
        EXPECT_EQ(uploader->getIntervalMinutes(), c.expectedMinutes);
        EXPECT_EQ(uploader->intervalMilliseconds(), c.expectedMinutes * 60000);
        const auto lines = messages(c.debugLine);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].getPriority(), Poco::Message::PRIO_DEBUG);
        const auto warnings = messages("Metrics interval of ");
        EXPECT_EQ(warnings.size(), c.warned ? 1u : 0u);
        if (c.warned && !warnings.empty())
        {
            EXPECT_EQ(warnings[0].getPriority(), Poco::Message::PRIO_WARNING);
            // The warning quotes the requested value, for example "Metrics interval of 2147483647
            // minutes is out of range; using 35791 minutes.".
            EXPECT_EQ(warnings[0].getText(), "Metrics interval of " + std::to_string(c.minutes) +
                                                 " minutes is out of range; using 35791 minutes.");
        }
    }
}

// start reports success even when it starts no thread: with the interval 0, or with an address
// whose port does not parse, where the error is logged at once with the full endpoint.
TEST_F(MetricsUpload, NoThreadWhenDisabledOrTheAddressIsInvalid)
{
    FakeService service;
    useService(service);
    uploader->setIntervalMinutes(0);
    EXPECT_TRUE(uploader->start());
    EXPECT_FALSE(uploader->isRunning());

    uploader->setIntervalMinutes(1);
    g_kavroApiUrl = "http://127.0.0.1:notaport";
    EXPECT_TRUE(uploader->start());
    EXPECT_FALSE(uploader->isRunning());
    const auto errors = messages("Metrics upload failed: invalid url: 'http://127.0.0.1:notaport/api/servers/metrics'");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].getPriority(), Poco::Message::PRIO_ERROR);

    // The 300 ms grace gives a wrongly started thread time to post something.
    Poco::Thread::sleep(300);
    EXPECT_TRUE(service.requests().empty());
    EXPECT_TRUE(messages("Uploading metrics json").empty());
}

// With one 250 ms minute, uploads should come 250 ms apart, the first one at once.
TEST_F(MetricsUpload, FirstUploadAtOnceThenOnePerIntervalNeverSooner)
{
    FakeService service;
    const int64_t minuteMs = 250;
    ASSERT_TRUE(startUploading(service, 1, minuteMs));
    // Three requests give two gaps to check.
    ASSERT_TRUE(waitForRequests(service, 3));
    uploader->stop();
    EXPECT_FALSE(uploader->isRunning());

    // The requests are read after stop, so no more can arrive while they are checked.
    const auto seen = service.requests();
    for (const auto& request : seen)
    {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/api/servers/metrics");
        EXPECT_EQ(request.count("X-KavroServer-Id"), 1);
        const Poco::JSON::Object::Ptr document = Poco::JSON::Parser().parse(request.body).extract<Poco::JSON::Object::Ptr>();
        EXPECT_TRUE(document->has("ratesonde") && document->has("system"));
    }
    // Each upload is logged before it is sent and the sleep follows it.
    const auto uploads = messages("Uploading metrics json (");
    ASSERT_EQ(uploads.size(), seen.size());
    for (std::size_t i = 1; i < uploads.size(); ++i)
        EXPECT_GE(uploads[i].getTime() - uploads[i - 1].getTime(), minuteMs * 1000) << i;
    EXPECT_TRUE(messages("Metrics upload failed").empty());
}

TEST_F(MetricsUpload, RefusedUploadIsLoggedEachInterval)
{
    FakeService service;
    service.setStatus(500);
    ASSERT_TRUE(startUploading(service, 1, 100));
    // The line is built after startUploading, because that call sets g_kavroApiUrl.
    const std::string line = "Metrics upload failed: posting to " + g_kavroApiUrl + "/api/servers/metrics";
    ASSERT_TRUE(waitForLogged(line, 3));
    uploader->stop();
    for (const Poco::Message& message : messages(line))
    {
        EXPECT_EQ(message.getText(), line);
        EXPECT_EQ(message.getPriority(), Poco::Message::PRIO_ERROR);
    }
}

TEST_F(MetricsUpload, StartingTwiceLeavesOneThreadThatSendsAtOnce)
{
    FakeService service;
    // The 60-minute interval leaves only the uploads that each start sends at once within the
    // test's time.
    ASSERT_TRUE(startUploading(service, 60));
    ASSERT_TRUE(waitForRequests(service, 1));
    ASSERT_TRUE(uploader->start());
    ASSERT_TRUE(waitForRequests(service, 2));
    // The 300 ms wait lets any thread left over from the first start show an extra upload.
    Poco::Thread::sleep(300);
    uploader->stop();
    EXPECT_EQ(service.requests().size(), 2u);
    // The first thread was ended before the second began: each upload came
    // from a thread of its own, and nothing after the second.
    const auto uploads = messages("Uploading metrics json (");
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_NE(uploads[0].getTid(), uploads[1].getTid());
}

TEST_F(MetricsUpload, StopEndsASleepAtOnce)
{
    FakeService service;
    ASSERT_TRUE(startUploading(service, 60));
    ASSERT_TRUE(waitForRequests(service, 1));
    // The answer is logged at trace level; the sleep comes next.
    ASSERT_TRUE(waitForLogged("POST response code 200", 1));
    Poco::Thread::sleep(100);
    const auto begin = Clock::now();
    uploader->stop();
    // Liveness only: the sleep would last an hour.
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(5));
    EXPECT_FALSE(uploader->isRunning());
    EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(MetricsUpload, StopDuringAnUploadLetsItFinishAndSleepsNoMore)
{
    FakeService service;
    // The one-second delay holds the first POST open while stop is called; with 50 ms minutes, a
    // thread that slept again would soon add a second upload.
    service.setDelayMs(1000);
    ASSERT_TRUE(startUploading(service, 1, 50));
    ASSERT_TRUE(waitForRequests(service, 1));
    uploader->stop();
    // The answer came (no failure) and no second upload followed.
    EXPECT_TRUE(messages("Metrics upload failed").empty());
    EXPECT_EQ(messages("Uploading metrics json (").size(), 1u);
    EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(MetricsUpload, ClientTimeOutBoundsStopOnAServiceThatNeverAnswers)
{
    FakeService service;
    service.setDelayMs(60000);
    // The 1-second client time-out ends the post long before the service's 60-second answer, and
    // it is logged as one failure.
    uploader->setClientTimeout(Poco::Timespan(1, 0));
    ASSERT_TRUE(startUploading(service, 60));
    ASSERT_TRUE(waitForRequests(service, 1));
    const auto begin = Clock::now();
    uploader->stop();
    // Liveness only: the answer would come after a minute.
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(15));
    EXPECT_EQ(messages("Metrics upload failed: posting to").size(), 1u);
}
} // namespace
