// The updater's addresses, errors document, settings and lifecycle.
#include "tls_fixture.h"
#include "update/BinaryManager.h"
#include "update/KavroServerUpdater.h"
#include "update/UpdateSettings.h"

#include <Poco/Environment.h>
#include <Poco/Event.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Util/MapConfiguration.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace
{
// The application is initialised with only a program name, and the process-wide API root is
// pointed at a test host. Teardown restores that root and removes the two settings the tests
// write, so no case sees another's state.
class Updater : public tls_test::ServerWithLog
{
protected:
    void SetUp() override
    {
        ServerWithLog::SetUp();
        std::string arg0 = "KavroServer";
        char* argv[] = {arg0.data(), nullptr};
        server->init(1, argv);
        savedApiUrl = g_kavroApiUrl;
        g_kavroApiUrl = "https://api.example.test";
    }
    void TearDown() override
    {
        g_kavroApiUrl = savedApiUrl;
        for (const char* key : {"KavroServer.enableAutoUpdate", "KavroServer.updateRequestInitialInterval"})
            config().remove(key);
        ServerWithLog::TearDown();
    }

    // Each updater shares the fixture's binary manager and wake event. It is initialised against
    // the server when it is made, so settings written to the configuration beforehand are the ones
    // it sees.
    std::unique_ptr<KavroServerUpdater> makeUpdater()
    {
        auto updater = std::make_unique<KavroServerUpdater>(binaries, wake);
        updater->initialize(*server);
        return updater;
    }

    std::string savedApiUrl;
    BinaryManager binaries;
    // The true argument makes the event auto-reset, so each set releases a single wait.
    Poco::Event wake{true};
};
} // namespace

// Only the scheme, host and explicit port of the API root are kept. Its path and query are
// dropped, and the fixed "/api/servers/..." paths and the platform, architecture, version and
// build parameters are added. An empty root makes construction itself throw.
TEST_F(Updater, AddressesAreBuiltOnTheApiServiceRoot)
{
    g_kavroApiUrl = "https://api.example.test:8443/some/path?x=1";
    auto updater = makeUpdater();
    const std::string platform = Poco::Environment::osName();
    const std::string arch = KavroServer::getOsArchitecture();
    EXPECT_EQ(updater->lastVersionUri().toString(),
              "https://api.example.test:8443/api/servers/latest?platform=" + platform + "&arch=" + arch +
                  "&version=2.9.2.9&build=2021-11-30.2027.d3ae4c0");
    EXPECT_EQ(updater->notifyErrorsUri().toString(), "https://api.example.test:8443/api/servers/errors");
    EXPECT_EQ(updater->getPlatformName(), platform + "_" + arch);
    EXPECT_EQ(updater->getArchiveName(), platform + "_" + arch + ".zip");

    g_kavroApiUrl.clear();
    EXPECT_THROW(KavroServerUpdater(binaries, wake), Poco::AssertionViolationException);
}

// Texts are kept in the order reported and JSON-escaped inside the "errors" array. Clearing
// returns the document to an empty array.
TEST_F(Updater, ErrorsDocumentListsEveryTextInOrder)
{
    auto updater = makeUpdater();
    EXPECT_EQ(updater->prepareJson(), "{\"errors\":[]}");
    updater->notifyError("first");
    updater->notifyError("a \"quoted\" text");
    EXPECT_EQ(updater->prepareJson(), "{\"errors\":[\"first\",\"a \\\"quoted\\\" text\"]}");
    updater->clearErrorsContainer();
    EXPECT_EQ(updater->prepareJson(), "{\"errors\":[]}");
}

// The scheme becomes http. Port 443, the https default, is dropped, but any other explicit port
// stays, and the path and query are unchanged.
TEST_F(Updater, HttpFallbackKeepsOnlyAnExplicitPortOtherThan443)
{
    const std::pair<const char*, const char*> cases[] = {
        {"https://api.test/api/servers/latest?a=1", "http://api.test/api/servers/latest?a=1"},
        {"https://api.test:443/p", "http://api.test/p"},
        {"https://api.test:8443/p", "http://api.test:8443/p"},
    };
    for (const auto& c : cases)
    {
        Poco::URI uri(c.first);
        KavroServerUpdater::httpFallback(uri);
        EXPECT_EQ(uri.toString(), c.second);
        EXPECT_EQ(uri.getScheme(), "http");
    }
}

// A value counts only when, once trimmed, it is a whole number above zero. Zero, negatives,
// fractions, words, empty text and a missing key all give the default. With no keys set, read
// yields 64 KiB, 1 KiB, 512 MiB and 600 s.
TEST_F(Updater, SettingsFallBackToTheirDefaults)
{
    Poco::AutoPtr<Poco::Util::MapConfiguration> settings(new Poco::Util::MapConfiguration);
    const std::pair<const char*, int64_t> cases[] = {{"12", 12}, {" 30 ", 30}, {"0", 77}, {"-5", 77},
                                                     {"abc", 77}, {"1.5", 77}, {"", 77}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.first);
        settings->setString("k", c.first);
        EXPECT_EQ(UpdateSettings::positive(*settings, "k", 77), c.second);
    }
    EXPECT_EQ(UpdateSettings::positive(*settings, "absent", 77), 77);

    const UpdateSettings defaults = UpdateSettings::read(*settings);
    EXPECT_EQ(defaults.checkMaxBytes, 65536u);
    EXPECT_EQ(defaults.signatureMaxBytes, 1024u);
    EXPECT_EQ(defaults.archiveMaxBytes, 536870912u);
    EXPECT_EQ(defaults.downloadDeadlineSeconds, 600);
}

// Only the exact text "false" turns updates off. A missing key, "true" or an unrecognised word
// leaves them on. Stopping a disabled updater that was never started still reports success.
TEST_F(Updater, EnabledUnlessSetToFalse)
{
    const std::pair<const char*, bool> cases[] = {{nullptr, true}, {"false", false}, {"true", true}, {"maybe", true}};
    for (const auto& c : cases)
    {
        if (c.first)
            config().setString("KavroServer.enableAutoUpdate", c.first);
        else
            config().remove("KavroServer.enableAutoUpdate");
        EXPECT_EQ(makeUpdater()->isAutoUpdatesEnabled(), c.second) << (c.first ? c.first : "absent");
    }
    config().setString("KavroServer.enableAutoUpdate", "false");
    EXPECT_TRUE(makeUpdater()->stop());
}

// An initial interval of one hour keeps the worker in its wait. A second start while started also
// succeeds, and stop must cut the wait short rather than sit it out.
TEST_F(Updater, StartAndStopDuringTheWait)
{
    config().setString("KavroServer.updateRequestInitialInterval", "3600000");
    auto updater = makeUpdater();
    EXPECT_EQ(updater->getState(), KavroServerUpdater::IDLE);
    EXPECT_TRUE(updater->start());
    EXPECT_EQ(updater->getState(), KavroServerUpdater::STARTED);
    EXPECT_TRUE(updater->start());
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(updater->stop());
    // A stop that waited out the wait would take an hour: 10 s is room for
    // a loaded machine that still shows it.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    EXPECT_EQ(updater->getState(), KavroServerUpdater::IDLE);
}
