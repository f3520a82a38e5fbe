// Pure rules of the application core: versions, lists, limits and policy texts.
#include "app/AllowedDomains.h"
#include "app/Config.h"
#include "app/KavroTools.h"
#include "app/PacketLossResult.h"
#include "app/PortList.h"
#include "app/ServingLimits.h"
#include "app/UserAgentFilter.h"
#include "app/Version.h"

#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(Version, TextsOfThisBuild)
{
    EXPECT_EQ(Version::projectVersion(), "2.9.2.9");
    EXPECT_EQ(Version::build(), "2021-11-30.2027.d3ae4c0");
    EXPECT_EQ(Version::gitHash(), "d3ae4c0");
    EXPECT_EQ(Version::versionComponents(), (std::vector<std::string>{"2", "9", "2", "9"}));
    EXPECT_EQ(Version::majorMinor(), "2.9");
    EXPECT_EQ(Version::majorMinorPatch(), "2.9.2");
    EXPECT_EQ(Version::full(), "2.9 (2.9.2) 2021-11-30.2027.d3ae4c0");
    // full() must hand back the same object on every call, so a caller may keep the reference.
    // Comparing the two addresses checks that the text is not rebuilt per call.
    EXPECT_EQ(&Version::full(), &Version::full());
    EXPECT_EQ(std::string(Version::TAGGED_BUILD_NUMBER), "KavroServer build number:2021-11-30.2027.d3ae4c0");
}

TEST(Version, ParseMajorMinor)
{
    // parseMajorMinorVersion keeps the text up to its second dot: "10.20.30" gives "10.20". Inputs
    // with fewer than two dots come back unchanged, including "2.9." with its trailing dot and the
    // empty string.
    const std::pair<const char*, const char*> cases[] = {
        {"2.9.2.9", "2.9"}, {"2.9", "2.9"}, {"2.9.", "2.9."}, {"2", "2"}, {"", ""}, {"10.20.30", "10.20"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseMajorMinorVersion(c.first), c.second) << c.first;
}

// The exit flag is process-wide and is only ever set; a second request leaves it true. The first
// check expects false, so no earlier test in the same run may have requested exit.
TEST(KavroTools, ShutdownFlagOnlyRises)
{
    EXPECT_FALSE(KavroTools::areThreadsExit());
    KavroTools::requestThreadsExit();
    EXPECT_TRUE(KavroTools::areThreadsExit());
    KavroTools::requestThreadsExit();
    EXPECT_TRUE(KavroTools::areThreadsExit());
}

TEST(ConfigList, SplitsAtCommaAndSemicolonTrimmingBlanks)
{
    // Both ',' and ';' separate items. Blanks around items are trimmed and empty items are
    // dropped, so " ,; " gives nothing. Duplicates and non-numbers such as "abc" are kept, because
    // splitting does no validation.
    EXPECT_EQ(Config::splitList(" 8080, 8080;;0 ; abc,"), (std::vector<std::string>{"8080", "8080", "0", "abc"}));
    EXPECT_TRUE(Config::splitList("").empty());
    EXPECT_TRUE(Config::splitList(" ,; ").empty());
}

TEST(ConfigValueProcessor, BaseAndUrlProcessorsPassValuesThrough)
{
    // Called on its own, the URL processor leaves a trailing slash in place. The server test of
    // assignDefaultConfigValue expects that slash removed when the same processor is passed there.
    const Config::UrlTrimTrailingSlash trim;
    EXPECT_EQ(trim("https://a.example/"), "https://a.example/");
    EXPECT_EQ(Config::StringIdentity("x"), "x");
}

TEST(PortList, KeepsValidPortsAndReportsTheRest)
{
    std::set<unsigned> ports;
    std::vector<PortListIssue> issues;
    // Valid ports land in the set, so the duplicate 8080 appears once. Each rejected item is
    // reported once through the callback, in input order: 0 and 70000 as OutOfRange with their
    // number, and "abc" as NotANumber with its text. The values 1 and 65535 sit at the ends of the
    // accepted range.
    parsePortList("8080, 8080;0;abc;70000; 65535 ;1", ports, [&](const PortListIssue& i) { issues.push_back(i); });
    EXPECT_EQ(ports, (std::set<unsigned>{1, 8080, 65535}));
    ASSERT_EQ(issues.size(), 3u);
    EXPECT_EQ(issues[0].kind, PortListIssue::OutOfRange);
    EXPECT_EQ(issues[0].number, 0u);
    EXPECT_EQ(issues[1].kind, PortListIssue::NotANumber);
    EXPECT_EQ(issues[1].item, "abc");
    EXPECT_EQ(issues[2].kind, PortListIssue::OutOfRange);
    EXPECT_EQ(issues[2].number, 70000u);
}

TEST(PortList, NegativeAndHugeNumbersAreRejected)
{
    std::set<unsigned> ports;
    int rejected = 0;
    // "-1", a number beyond 64-bit range and "8o" (a digit followed by a letter) are each
    // rejected. None is wrapped, truncated or read as a numeric prefix, so all three reach the
    // callback and the set stays empty.
    parsePortList("-1;99999999999999;8o", ports, [&](const PortListIssue&) { ++rejected; });
    EXPECT_EQ(rejected, 3);
    EXPECT_TRUE(ports.empty());
}

TEST(ServingLimits, WorkerPoolAndPerIpArithmetic)
{
    // A zero or negative capacity falls back to 30000, 1 is raised to 2, and larger values pass
    // through.
    EXPECT_EQ(workerPoolCapacity(0), 30000);
    EXPECT_EQ(workerPoolCapacity(-5), 30000);
    EXPECT_EQ(workerPoolCapacity(1), 2);
    EXPECT_EQ(workerPoolCapacity(400), 400);
    // A stack size or backlog of zero or below takes a fixed default (102400 and 4096); positive
    // values pass through unchanged.
    EXPECT_EQ(workerStackSize(0), 102400);
    EXPECT_EQ(workerStackSize(-1), 102400);
    EXPECT_EQ(workerStackSize(262144), 262144);

    // The per-IP cap depends on both arguments. With a configured 500, a pool of 30000 keeps 500,
    // a pool of 400 gives 50 and a pool of 1000 gives 100. A configured 10 with the large pool is
    // raised to 50.
    EXPECT_EQ(maxConnectionsPerIp(500, 30000), 500);
    EXPECT_EQ(maxConnectionsPerIp(500, 400), 50);
    EXPECT_EQ(maxConnectionsPerIp(500, 1000), 100);
    EXPECT_EQ(maxConnectionsPerIp(10, 30000), 50);

    EXPECT_EQ(listenBacklog(0), 4096);
    EXPECT_EQ(listenBacklog(-3), 4096);
    EXPECT_EQ(listenBacklog(128), 128);
}

TEST(ServingLimits, OpenFileTargetNeverLowersAndRespectsHardLimit)
{
    // The cases fit target = pool + 1024, capped by the hard limit and never below the current
    // soft limit. 30000 gives 31024, which a hard limit of 4096 cuts to 4096. 400 gives 1424, so a
    // soft limit of 65536 is kept. The sum is formed in rlim_t, so INT_MAX + 1024 does not
    // overflow, and an unlimited soft limit stays unlimited.
    EXPECT_EQ(openFileTarget(30000, 1024, 1048576), 31024u);
    EXPECT_EQ(openFileTarget(30000, 1024, 4096), 4096u);
    EXPECT_EQ(openFileTarget(400, 65536, 1048576), 65536u);
    EXPECT_EQ(openFileTarget(400, 1424, 1048576), 1424u);
    EXPECT_EQ(openFileTarget(2147483647, 1024, RLIM_INFINITY), static_cast<rlim_t>(2147483647) + 1024);
    EXPECT_EQ(openFileTarget(400, RLIM_INFINITY, RLIM_INFINITY), RLIM_INFINITY);
}

TEST(AllowedDomains, TableOfConfiguredLists)
{
    // a, b and c are the built-in domains, appended after the configured entries unless exclude is
    // set. Their order (b, c, a) is part of the expected result.
    const std::string a = "*.kavro.example", b = "*.kavro-corp.example", c = "*.kavro-custom.example";
    struct Case
    {
        const char* configured;
        bool exclude;
        std::vector<std::string> expected;
    };
    // A bare name gains "*." while a leading "=" keeps an exact name. A "*" anywhere in the list
    // suppresses the built-ins. A configured built-in (kavro-corp.example) appears once, at its
    // configured position. Duplicates from configuration are kept, and "*.w.example" is not
    // prefixed again.
    const Case cases[] = {
        {"*", false, {"*"}},
        {"one.example, =two.example", false, {"*.one.example", "two.example", b, c, a}},
        {"one.example, =two.example", true, {"*.one.example", "two.example"}},
        {"kavro-corp.example;x.example", false, {b, "*.x.example", c, a}},
        {"x.example;*;y.example", false, {"*.x.example", "*", "*.y.example"}},
        {"", false, {b, c, a}},
        {"", true, {}},
        {"*.w.example, w.example, w.example", true, {"*.w.example", "*.w.example", "*.w.example"}},
    };
    for (const auto& test : cases)
        EXPECT_EQ(buildAllowedDomains(test.configured, test.exclude), test.expected) << test.configured;
}

TEST(CrossDomainPolicy, DefaultsGiveThreeLines)
{
    // The policy is three lines joined by '\n' with no trailing newline. The one domain becomes an
    // allow-access-from line that carries the port text verbatim.
    EXPECT_EQ(crossDomainPolicy({"*"}, "5060,8080"),
              "<cross-domain-policy>\n"
              "<allow-access-from domain=\"*\" to-ports=\"5060,8080\"/>\n"
              "</cross-domain-policy>");
}

TEST(UserAgentFilter, WholeTextMatchOfTheBlockList)
{
    const std::vector<std::string> patterns = {"libcurl-.*", "AndroidRatesonde", "Wi-Fi Maximiser", "RATESONDE_CLIENT",
                                               "Python-urllib", "ubnt-test", "check_http", "curl/.*", "LuaSocket.*"};
    // Each pattern is wrapped in parentheses and the groups are joined with '|' in the given
    // order. regex_match needs the whole agent string to match one group. So "X curl/8.0",
    // "check_http/v2.3" and "Python-urllib/3.11" pass, while "LuaSocket 3.0" is blocked through
    // its trailing ".*".
    const std::string expression = blockedUserAgentExpression(patterns);
    EXPECT_EQ(expression.rfind("(libcurl-.*)|(AndroidRatesonde)|(Wi-Fi Maximiser)|", 0), 0u) << expression;
    const boost::regex re(expression);
    for (const char* blocked : {"curl/8.0", "libcurl-agent/1", "check_http", "LuaSocket 3.0", "Python-urllib"})
        EXPECT_TRUE(boost::regex_match(std::string(blocked), re)) << blocked;
    for (const char* allowed : {"X curl/8.0", "check_http/v2.3", "Mozilla/5.0", "", "Python-urllib/3.11"})
        EXPECT_FALSE(boost::regex_match(std::string(allowed), re)) << allowed;
}

TEST(PacketLossResult, CountsDuplicatesAndHighestSequence)
{
    PacketLossResult r;
    // Sequences 5, 5 and 7 give three receipts, one duplicate and a highest sequence of 7.
    // Sequence 6 was never counted.
    for (int sequence : {5, 5, 7})
        r.countProbe(sequence);
    EXPECT_EQ(r.received, 3u);
    EXPECT_EQ(r.duplicates, 1u);
    EXPECT_EQ(r.highestSequence, 7);
    EXPECT_TRUE(r.wasSeen(5));
    EXPECT_FALSE(r.wasSeen(6));
}

TEST(PacketLossResult, SequencesOutsideTheMap)
{
    PacketLossResult r;
    // Sequence -1 counts as received but moves neither the highest sequence nor the seen map.
    r.countProbe(-1);
    EXPECT_EQ(r.received, 1u);
    EXPECT_EQ(r.highestSequence, 0);
    // 600 lies beyond the map, so its repeat is not counted as a duplicate, though both receipts
    // count.
    r.countProbe(600);
    r.countProbe(600);
    EXPECT_EQ(r.received, 3u);
    EXPECT_EQ(r.duplicates, 0u);
    EXPECT_EQ(r.highestSequence, 600);
    r.countProbe(0);
    r.countProbe(511);
    r.countProbe(511);
    r.countProbe(512);
    EXPECT_TRUE(r.wasSeen(0));
    EXPECT_TRUE(r.wasSeen(511));
    EXPECT_FALSE(r.wasSeen(512));
    EXPECT_EQ(r.duplicates, 1u);
    // Bits 0 to 511 are tracked, 64 per word: 511 is the top bit of word 7 (7 × 64 + 63). 512
    // falls outside, so wasSeen(512) is false and only the repeated 511 adds a duplicate.
    EXPECT_EQ(r.seen[7] >> 63, 1u);
}
