// The certificate maintenance with a stand-in timer and clock: the choice of
// source, the retry back-off, the certificates a TLS client sees, and the
// prompt end at shutdown.
#include "certificate_test_support.h"
#include "tls_probe.h"

#include "tls/TLSCertificateManager.h"

#include <Poco/Event.h>
#include <Poco/TemporaryFile.h>

#include <openssl/x509.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>
#include <vector>

using cert_test::answer;
using cert_test::FakeService;
using cert_test::SeenRequest;

namespace
{
// Shared between the fixture and the ManualTimer that the manager owns, so the test still sees
// what was scheduled after the timer has been moved into the manager.
struct TimerState
{
    // Due time and task for each schedule call, in call order. Nothing removes entries, so the
    // back is always the latest schedule.
    std::vector<std::pair<Poco::Timestamp, std::function<void()>>> tasks;
    // Counts cancel calls only; cancelling leaves the recorded tasks in place.
    int cancels = 0;
};

// Keeps the scheduled tasks for the test to run.
class ManualTimer : public RetryTimer
{
public:
    explicit ManualTimer(std::shared_ptr<TimerState> state) : m_state(std::move(state)) {}
    // Only records the task; it never runs on its own. The test runs it through runLastRetry, so
    // each retry happens on the test's own thread.
    void schedule(const Poco::Timestamp& at, std::function<void()> task) override
    {
        m_state->tasks.emplace_back(at, std::move(task));
    }
    void cancel() override { ++m_state->cancels; }

private:
    std::shared_ptr<TimerState> m_state;
};

// Shared the same way as TimerState, so each test can set failures and read results for the
// installer that the manager owns.
struct InstallerState
{
    bool initialized = false;
    // When set, installLocalCertificate throws instead of loading the configured key file.
    bool localFails = false;
    int localAttempts = 0;
    // Chain descriptions in install order, for example "self-signed" followed by "LetsEncrypt".
    std::vector<std::string> installed; // descriptions
};

class RecordingInstaller : public CertificateInstaller
{
public:
    explicit RecordingInstaller(std::shared_ptr<InstallerState> state) : m_state(std::move(state)) {}
    // Reports true once either install method has succeeded.
    bool serverInitialized() override { return m_state->initialized; }
    // The attempt is counted before the throw, so a failed load still counts. The exception's path
    // text shows up in the manager's log as "File not found: /missing/key.pem".
    void installLocalCertificate() override
    {
        ++m_state->localAttempts;
        if (m_state->localFails)
            throw Poco::FileNotFoundException("/missing/key.pem");
        m_state->initialized = true;
    }
    void installCertificate(const TLSCertificateChain& chain) override
    {
        m_state->installed.push_back(chain.description());
        m_state->initialized = true;
    }

private:
    std::shared_ptr<InstallerState> m_state;
};

// Every test gets a fresh fixture, so the clock, timer and installer states start empty.
class CertificateMaintenance : public cert_test::CertificateTest
{
protected:
    void SetUp() override
    {
        CertificateTest::SetUp();
        // Nothing answers here: every issued-certificate request fails at once.
        config().setString("KavroServer.hostApiUrl", "http://127.0.0.1:1");
    }

    // The default RecordingInstaller only records installs. Passing true uses
    // TLSInitializerInstaller, so a real server context is configured. The clock lambda reads
    // *now, so a test moves time by changing that shared timestamp. The lambda captures this, so
    // the fixture must outlive the manager.
    std::unique_ptr<TLSCertificateManager> makeManager(bool realInstaller = false)
    {
        std::unique_ptr<CertificateInstaller> installer;
        if (realInstaller)
            installer = std::make_unique<TLSInitializerInstaller>();
        else
            installer = std::make_unique<RecordingInstaller>(installs);
        return std::make_unique<TLSCertificateManager>(std::move(installer), std::make_unique<ManualTimer>(timer),
                                                       [this] { return *now; });
    }

    // Seconds from now to the last scheduled retry.
    long lastDelay() const
    {
        // Poco::Timestamp differences are in microseconds, so dividing by 1000000 gives whole
        // seconds, truncated. A task due 300 s ahead gives 300000000 / 1000000 = 300. Callers
        // first check that a task exists, because back() needs one.
        return static_cast<long>((timer->tasks.back().first - *now) / 1000000);
    }

    // Moves the clock to the last scheduled retry and runs it.
    void runLastRetry()
    {
        *now = timer->tasks.back().first;
        // The clock is moved before the task runs, so the retry sees itself as due. A failing
        // retry appends a new task, which then becomes the back.
        timer->tasks.back().second();
    }

    std::shared_ptr<Poco::Timestamp> now = std::make_shared<Poco::Timestamp>();
    std::shared_ptr<TimerState> timer = std::make_shared<TimerState>();
    std::shared_ptr<InstallerState> installs = std::make_shared<InstallerState>();
};
} // namespace

// The retry delays for each setting combination, as the test expects them. The delay is raised to
// a 300 s floor. The maximum is held between 300 s and 86400 s. The scaling factor is held between
// 1 and 10, and text that is not a number counts as 1. For example, a first delay of 1000 with the
// defaults gives 1000, 2000, then 3600, the default maximum.
TEST_F(CertificateMaintenance, BackOffTable)
{
    struct Case
    {
        const char* name;
        std::map<std::string, std::string> settings;
        // The expected seconds until each successive retry, starting with the one that the first
        // maintenance schedules.
        std::vector<long> delays;
    };
    const Case cases[] = {
        {"defaults", {}, {300, 600, 1200, 2400, 3600, 3600}},
        {"first delay below the floor", {{"letsEncryptRetrySeconds", "100"}}, {300, 600}},
        {"first delay 1000", {{"letsEncryptRetrySeconds", "1000"}}, {1000, 2000, 3600}},
        {"maximum below the floor", {{"letsEncryptMaxRetrySeconds", "100"}}, {300, 300, 300}},
        {"maximum above a day",
         {{"letsEncryptMaxRetrySeconds", "100000"}},
         {300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 76800, 86400, 86400}},
        {"scaling below 1", {{"letsEncryptRetryScaling", "0.5"}}, {300, 300, 300}},
        {"scaling not a number", {{"letsEncryptRetryScaling", "fast"}}, {300, 300}},
        {"scaling above 10",
         {{"letsEncryptRetryScaling", "50"}, {"letsEncryptMaxRetrySeconds", "100000"}},
         {300, 3000, 30000, 86400}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // All three keys are cleared before each case, so one case's settings do not carry into
        // the next.
        for (const char* key : {"letsEncryptRetrySeconds", "letsEncryptMaxRetrySeconds", "letsEncryptRetryScaling"})
            config().remove(std::string("KavroServer.ssl.") + key);
        for (const auto& setting : c.settings)
            config().setString("KavroServer.ssl." + setting.first, setting.second);
        // Clearing the tasks from the previous case makes the task count start at zero for this
        // case's manager.
        timer->tasks.clear();
        auto manager = makeManager();
        // The first maintenance fails, because port 1 refuses the connection, and schedules the
        // first retry.
        manager->doMaintenance();
        std::vector<long> delays;
        for (std::size_t i = 0; i < c.delays.size(); ++i)
        {
            // Each failed retry adds exactly one task, so after i retries there are i + 1 tasks.
            ASSERT_EQ(timer->tasks.size(), i + 1);
            delays.push_back(lastDelay());
            // retrySeconds reports the delay that was just scheduled.
            EXPECT_EQ(manager->retrySeconds(), delays.back());
            runLastRetry();
        }
        EXPECT_EQ(delays, c.delays);
    }
}

TEST_F(CertificateMaintenance, FailureWhileARetryIsPendingKeepsTheScheduleAndGrowsTheDelay)
{
    auto manager = makeManager();
    manager->doMaintenance();
    ASSERT_EQ(timer->tasks.size(), 1u);
    const Poco::Timestamp due = timer->tasks[0].first;
    EXPECT_EQ(lastDelay(), 300);
    EXPECT_TRUE(manager->isRetryScheduled());

    *now += 10 * 1000000LL;
    // A failure while a retry is pending doubles the stored delay (300, then 600, then 1200) but
    // schedules nothing new. The due time checked below stays unchanged.
    manager->doMaintenance();
    EXPECT_EQ(manager->retrySeconds(), 600);
    manager->doMaintenance();
    EXPECT_EQ(manager->retrySeconds(), 1200);
    ASSERT_EQ(timer->tasks.size(), 1u);
    EXPECT_EQ(timer->tasks[0].first, due);

    // The retry itself goes on from the stored delay.
    runLastRetry();
    ASSERT_EQ(timer->tasks.size(), 2u);
    EXPECT_EQ(lastDelay(), 2400);

    // A maintenance without a pending retry starts afresh.
    *now += 3000 * 1000000LL;
    EXPECT_FALSE(manager->isRetryScheduled());
    manager->doMaintenance();
    ASSERT_EQ(timer->tasks.size(), 3u);
    EXPECT_EQ(lastDelay(), 300);
    // Only the first maintenance needed a self-signed certificate.
    EXPECT_EQ(installs->installed, std::vector<std::string>{"self-signed"});
    // Five failed attempts in total: the three maintenances above, one retry, and this last
    // maintenance.
    EXPECT_EQ(logged("Failed to generate LE certificate: Connection refused").size(), 5u);
}

TEST_F(CertificateMaintenance, ConfiguredKeyFileIsInstalledOnce)
{
    config().setString("openSSL.server.privateKeyFile", "/configured/key.pem");
    // Both outcomes of loading the key file are checked in one test body.
    for (const bool fails : {false, true})
    {
        SCOPED_TRACE(fails ? "key file fails" : "key file loads");
        *installs = InstallerState();
        installs->localFails = fails;
        capture->clear();
        auto manager = makeManager();
        manager->doMaintenance();
        manager->doMaintenance();
        // The second maintenance does not load the key file again, even after a failed first load.
        EXPECT_EQ(installs->localAttempts, 1);
        // A failed load falls back to a self-signed certificate. A successful load installs no
        // chain.
        EXPECT_EQ(installs->installed, fails ? std::vector<std::string>{"self-signed"} : std::vector<std::string>{});
        EXPECT_EQ(logged("Failed to initialize TLS context: File not found: /missing/key.pem").size(), fails ? 1u : 0u);
        // With a key file configured, no issued certificate is requested and no retry is
        // scheduled.
        EXPECT_TRUE(timer->tasks.empty());
        EXPECT_TRUE(logged("Requesting LE certificate").empty());
    }
}

TEST_F(CertificateMaintenance, NoKeyFileAndIssuedCertificatesDisabledInstallsNothing)
{
    config().setBool("KavroServer.ssl.useLetsEncrypt", false);
    auto manager = makeManager();
    manager->doMaintenance();
    EXPECT_TRUE(installs->installed.empty());
    EXPECT_FALSE(installs->initialized);
    EXPECT_TRUE(timer->tasks.empty());
    EXPECT_TRUE(logged("Requesting LE certificate").empty());
    // With nothing installed, the current chain keeps the "undefined" description.
    EXPECT_EQ(manager->currentChain().description(), "undefined");
}

TEST_F(CertificateMaintenance, IssuedChainReplacesTheSelfSignedOneAndFailuresKeepIt)
{
    Poco::TemporaryFile probeDir;
    probeDir.createDirectories();
    // tls_test::peerChain is asked below for the chain that is presented at this listener's port.
    tls_test::ServerContextListener listener;
    std::vector<Poco::Crypto::X509Certificate> seenDuringFirstRequest;
    std::string nextAnswer = issuedJson();
    // The probe runs inside the handler, so it sees what clients get while the first request is
    // still waiting for its answer. nextAnswer is captured by reference, so the failure loop below
    // can change later answers.
    FakeService service(serviceContext(), [&](int index, const SeenRequest&, Poco::Net::HTTPServerResponse& response) {
        if (index == 0)
            seenDuringFirstRequest = tls_test::peerChain(probeDir.path(), listener.port());
        answer(response, 200, nextAnswer);
    });
    useService(service);
    auto manager = makeManager(true);
    manager->doMaintenance();

    // While the first request ran, clients got the self-signed certificate.
    ASSERT_EQ(seenDuringFirstRequest.size(), 1u);
    EXPECT_EQ(seenDuringFirstRequest[0].commonName(), "localhost");
    // The self-signed certificate is signed with RSA and SHA-256.
    EXPECT_EQ(X509_get_signature_nid(seenDuringFirstRequest[0].certificate()), NID_sha256WithRSAEncryption);
    EXPECT_EQ(logged("TLS context initialized using self-signed certificate <" +
                     certificateFingerprint(seenDuringFirstRequest[0]) + ">")
                  .size(),
              1u);

    // Then the issued certificate with its intermediate.
    const std::string issued = pki.opensslFingerprint("issued");
    // Checks that a client gets two certificates: the issued one first, then the CA as
    // intermediate.
    auto expectIssuedServed = [&] {
        const auto seen = tls_test::peerChain(probeDir.path(), listener.port());
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(certificateFingerprint(seen[0]), issued);
        EXPECT_EQ(certificateFingerprint(seen[1]), pki.opensslFingerprint("ca"));
    };
    expectIssuedServed();
    EXPECT_EQ(manager->currentChain().description(), "LetsEncrypt");
    // A successful request schedules no retry.
    EXPECT_TRUE(timer->tasks.empty());

    // Supplies a key that belongs to a different certificate, for the "foreign key" case.
    ASSERT_TRUE(pki.makeServerCertificate("other", "other.test"));
    struct Failure
    {
        const char* name;
        std::string body;
        const char* logged;
    };
    const Failure failures[] = {
        {"no chain", issuedJson(false), "Failed to generate LE certificate: "},
        {"not JSON", "certificate follows", "Error parsing LE certificate response as JSON: "},
        {"foreign key",
         cert_test::certificateJson(tls_test::readFile(pki.keyFile("other")), tls_test::readFile(pki.certFile("issued")),
                                    tls_test::readFile(pki.caFile())),
         "Failed to generate LE certificate: Application exception: The private key does not match the certificate"},
    };
    for (const Failure& f : failures)
    {
        SCOPED_TRACE(f.name);
        capture->clear();
        nextAnswer = f.body;
        // The task count before this attempt; each failure should add exactly one task.
        const std::size_t scheduled = timer->tasks.size();
        *now += 86400 * 1000000LL; // no retry pending any more
        manager->doMaintenance();
        EXPECT_EQ(logged(f.logged).size(), 1u);
        EXPECT_EQ(timer->tasks.size(), scheduled + 1);
        // No reinstall follows a failure: the issued chain stays in place and clients keep getting
        // it.
        EXPECT_TRUE(logged("TLS context initialized").empty());
        expectIssuedServed();
        EXPECT_EQ(manager->currentChain().fingerprint(), issued);
    }
}

TEST_F(CertificateMaintenance, AnExpiredCurrentCertificateIsReplacedBySelfSignedBeforeTheRequest)
{
    // An issued certificate whose validity ended yesterday.
    const std::string d = pki.dir();
    // Creates a fresh key and a signing request in the PKI directory. The next command signs it
    // with the CA key, which it expects at ca.key in that same directory.
    ASSERT_TRUE(tls_test::run("openssl req -newkey rsa:2048 -nodes -subj /CN=expired.test -keyout " + d +
                              "/expired.key -out " + d + "/expired.csr"));
    ASSERT_TRUE(tls_test::run("openssl x509 -req -days -1 -in " + d + "/expired.csr -CA " + pki.caFile() + " -CAkey " +
                              d + "/ca.key -CAcreateserial -out " + d + "/expired.pem"));
    const std::string expiredJson = cert_test::certificateJson(
        tls_test::readFile(d + "/expired.key"), tls_test::readFile(d + "/expired.pem"), tls_test::readFile(pki.caFile()));
    // Only the first request gets the expired chain. Every later request gets a 500.
    FakeService service(serviceContext(), [&](int index, const SeenRequest&, Poco::Net::HTTPServerResponse& response) {
        if (index == 0)
            answer(response, 200, expiredJson);
        else
            answer(response, 500, "");
    });
    useService(service);
    auto manager = makeManager();
    // The first maintenance installs a self-signed chain for the duration of the request, then
    // installs the returned chain even though it has already expired.
    manager->doMaintenance();
    EXPECT_EQ(installs->installed, (std::vector<std::string>{"self-signed", "LetsEncrypt"}));
    EXPECT_TRUE(manager->currentChain().isExpired());

    // The current chain is expired, so a self-signed chain goes in before the second request. The
    // 500 answer then keeps the self-signed chain and schedules the single retry counted below.
    manager->doMaintenance();
    EXPECT_EQ(installs->installed, (std::vector<std::string>{"self-signed", "LetsEncrypt", "self-signed"}));
    EXPECT_EQ(manager->currentChain().description(), "self-signed");
    EXPECT_EQ(service.requests().size(), 2u);
    // The first maintenance succeeded and scheduled nothing, so this one task comes from the
    // failed second request.
    EXPECT_EQ(timer->tasks.size(), 1u);
}

TEST_F(CertificateMaintenance, StopEndsTheLoopARunningRetryAndAPendingOne)
{
    // The loop sleeps for a day after its maintenance.
    config().setBool("KavroServer.ssl.useLetsEncrypt", false);
    auto manager = makeManager();
    // run blocks, so it gets its own thread for the stop to end.
    std::thread loop([&] { manager->run(); });
    // Polls every 25 ms, up to 400 times (10 s), for the log line that marks the end of the loop's
    // first maintenance.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 400 && logged("No TLS certificate").empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        return !logged("No TLS certificate").empty();
    }());
    auto start = std::chrono::steady_clock::now();
    manager->stop();
    loop.join();
    // Liveness only: without the stop the loop would sleep for a day.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // The stop cancels the retry timer exactly once.
    EXPECT_EQ(timer->cancels, 1);

    // A retry that waits for the service's answer ends at the stop, and
    // schedules nothing further.
    config().setBool("KavroServer.ssl.useLetsEncrypt", true);
    Poco::Event requested;
    Poco::Event release;
    // Request 0 comes from the maintenance and gets its 500 at once. Request 1 comes from the
    // retry; it signals, then holds its answer for up to 20 s.
    FakeService service(serviceContext(), [&](int index, const SeenRequest&, Poco::Net::HTTPServerResponse& response) {
        if (index == 1)
        {
            requested.set();
            release.tryWait(20000);
        }
        answer(response, 500, "");
    });
    useService(service);
    auto second = makeManager();
    // Clearing the tasks makes the count below refer only to the second manager's maintenance.
    timer->tasks.clear();
    second->doMaintenance();
    ASSERT_EQ(timer->tasks.size(), 1u);
    // The retry blocks in its request, so it runs on a thread of its own.
    std::thread retry([&] { runLastRetry(); });
    ASSERT_TRUE(requested.tryWait(20000));
    // Only messages logged from the stop onward are checked below.
    capture->clear();
    start = std::chrono::steady_clock::now();
    second->stop();
    retry.join();
    // Under 10 s, while the handler would hold its answer for up to 20 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // Lets the service handler finish its answer.
    release.set();
    // Still one task: the retry that the stop ended scheduled nothing further.
    EXPECT_EQ(timer->tasks.size(), 1u);
    // A request ended by the shutdown is no error.
    for (const Poco::Message& message : capture->messages())
        EXPECT_GT(message.getPriority(), Poco::Message::PRIO_ERROR) << message.getText();
    EXPECT_EQ(logged("Failed to generate LE certificate").size(), 1u);
}

// Uses the framework retry timer. The clock lambda builds a new Poco::Timestamp on each call, so
// it reads the real current time.
TEST_F(CertificateMaintenance, FrameworkTimerDropsAPendingRetryAtDestruction)
{
    auto manager = std::make_unique<TLSCertificateManager>(std::make_unique<RecordingInstaller>(installs),
                                                           std::make_unique<PocoRetryTimer>(),
                                                           [] { return Poco::Timestamp(); });
    manager->doMaintenance();
    EXPECT_TRUE(manager->isRetryScheduled());
    const auto start = std::chrono::steady_clock::now();
    // Destroying the manager must not wait for the pending retry.
    manager.reset();
    // Liveness only: the retry was due in 300 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(CertificateMaintenance, RenewalPeriodIsADayGiveOrTakeHalfAnHour)
{
    // Repeated 200 times, since the period can differ between calls. The bounds 84600000 and
    // 88200000 ms are 86400000 ms minus and plus 1800000 ms.
    for (int i = 0; i < 200; ++i)
    {
        const long period = renewalPeriodMillis();
        EXPECT_GE(period, 84600000L);
        EXPECT_LT(period, 88200000L);
    }
}
