// Pure rules of the process roles: build numbers, launch arguments and the error report.
#include "update/BuildNumber.h"
#include "update/ErrorReport.h"
#include "update/LaunchArguments.h"

#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

// The expected values show how the build number is taken: from a version line it is the text after
// the first field, a lone token is returned trimmed of spaces and the newline, and a line of only
// whitespace gives an empty build number.
TEST(BuildNumber, TakenFromTheVersionLine)
{
    EXPECT_EQ(BuildNumber::fromVersionOutput("2.9.2.9 2021-11-30.2027.d3ae4c0\n"), "2021-11-30.2027.d3ae4c0");
    EXPECT_EQ(BuildNumber::fromVersionOutput("  devbuild \n"), "devbuild");
    EXPECT_EQ(BuildNumber::fromVersionOutput(" \n"), "");
}

// Each case says whether the build counts as at least the threshold build. Only "devbuild" passes
// without a date, while an empty build, bare version text, a non-digit time field and an empty
// hash suffix all fail.
TEST(BuildNumber, ComparedAsNumbers)
{
    const std::string threshold = "2017-05-23.1410.3e6b7b4";
    struct Case
    {
        const char* build;
        bool atLeast;
    };
    // With equal date and time, the hash 0000000 still passes and 1409.fffffff still fails, so in
    // these cases the hash never lifts an older time. Compared as numbers, 959 is below 1410, so
    // that case fails even though "9" sorts after "1" as text.
    const Case cases[] = {
        {"devbuild", true},
        {"2021-11-30.2027.d3ae4c0", true},
        {"2017-05-23.1410.3e6b7b4", true},
        {"2017-05-23.1410.0000000", true},
        {"2017-05-23.1409.fffffff", false},
        // Shorter fields: a text comparison would call these newer or older wrongly.
        {"2017-05-23.959.aaaaaaa", false},
        {"2017-5-24.0.aaaaaaa", true},
        {"2016-12-31.2359.abc", false},
        {"", false},
        {"2.9.2.9", false},
        {"2017-05-23.14x0.abc", false},
        {"2017-05-23.1410.", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BuildNumber::atLeast(c.build, threshold), c.atLeast) << c.build;
}

// The manager role gets "--daemon" only when daemonized, and its configured pid file wins over the
// given one. The ward role always starts with "--ward" and passes whichever pid file it has as
// "--parent-pidfile".
TEST(LaunchArguments, PerRoleAndBuild)
{
    const std::string id = "12345678-1234-4234-8234-123456789abc";
    struct Case
    {
        bool forManager;
        bool daemon;
        const char* configured;
        const char* given;
        const char* build;
        std::vector<std::string> expected;
    };
    // The build decides which arguments appear. At 2017-05-23.1410 the manager passes no server
    // id. A ward at 2018-01-01 gets "--parent-pidfile" but no "--server-id", and a ward at
    // 2017-01-01 or with an empty build gets only "--ward".
    const Case cases[] = {
        {true, true, "/run/k.pid", "/other.pid", "2021-11-30.2027.d3ae4c0",
         {"--daemon", "--pidfile=/run/k.pid", "--server-id=" + id}},
        {true, false, "", "/given.pid", "2021-11-30.2027.d3ae4c0", {"--pidfile=/given.pid", "--server-id=" + id}},
        {true, false, "", "", "2017-05-23.1410.3e6b7b4", {}},
        {false, true, "", "/given.pid", "devbuild", {"--ward", "--parent-pidfile=/given.pid", "--server-id=" + id}},
        {false, false, "", "", "2021-11-30.2027.d3ae4c0", {"--ward", "--server-id=" + id}},
        {false, false, "/run/k.pid", "", "2018-01-01.0000.abc", {"--ward", "--parent-pidfile=/run/k.pid"}},
        {false, false, "/run/k.pid", "", "2017-01-01.0000.abc", {"--ward"}},
        {false, false, "/run/k.pid", "", "", {"--ward"}},
    };
    for (const auto& c : cases)
    {
        LaunchSettings settings;
        settings.runAsDaemon = c.daemon;
        settings.configuredPidFile = c.configured;
        settings.givenPidFile = c.given;
        settings.build = c.build;
        settings.serverId = id;
        EXPECT_EQ(launchArguments(c.forManager, settings), c.expected) << c.forManager << " " << c.build;
    }
}

// The body is parsed back rather than only compared as text. It must hold exactly one key,
// "error", whose value round-trips quotes, backslashes and newlines unchanged. The final check
// also pins the exact bytes, with no spaces.
TEST(ErrorReport, BodyIsJsonWithTheTextEscaped)
{
    for (const std::string& text : {std::string(ErrorReport::CLOSED_TOO_QUICKLY), std::string("a \"quoted\" \\ text\nline")})
    {
        const std::string body = ErrorReport::body(text);
        Poco::JSON::Parser parser;
        const Poco::JSON::Object::Ptr object = parser.parse(body).extract<Poco::JSON::Object::Ptr>();
        EXPECT_EQ(object->size(), 1u) << body;
        EXPECT_EQ(object->getValue<std::string>("error"), text) << body;
    }
    EXPECT_EQ(ErrorReport::body(ErrorReport::CLOSED_TOO_QUICKLY),
              "{\"error\":\"Previous application instance has been closed too quickly.\"}");
}
