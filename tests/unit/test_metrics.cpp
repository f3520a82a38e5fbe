// The metrics document: the kernel-text parsers, the settings table read from
// files of our own, the address rankings, and whole documents built on a real
// application object.
#include "admission/IpStatsManager.h"
#include "app/KavroServer.h"
#include "metrics/KernelText.h"
#include "metrics/Metrics.h"
#include "metrics/TopIpRankings.h"

#include <Poco/File.h>
#include <Poco/JSON/Stringifier.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <list>
#include <sstream>
#include <string>
#include <vector>

using MetricsTypes::SettingType;

namespace
{
// An object without insertion order keeps its keys sorted, which is why the expected strings list
// keys alphabetically.
std::string json(const Poco::JSON::Object::Ptr& object)
{
    std::ostringstream text;
    Poco::JSON::Stringifier::stringify(object, text);
    return text.str();
}

// Runs one parser into a fresh object, so each case shows exactly the members that parser set.
template <typename Parse>
std::string parsed(Parse parse, const std::string& text)
{
    Poco::JSON::Object::Ptr object = new Poco::JSON::Object;
    parse(text, *object);
    return json(object);
}

TEST(KernelText, ParsersTakeWhatConvertsAndLeaveTheRest)
{
    struct Case
    {
        void (*parse)(const std::string&, Poco::JSON::Object&);
        const char* text;
        const char* expected;
    };
    // cpuinfo keeps the last model name. loadavg needs five fields separated by single spaces and
    // reports the third; a bad running or total count leaves out only that member. For status,
    // leading spaces before a number are fine and non-numbers are left out. statm reports its
    // first two fields as vmSize and vmRss, and a single field gives nothing.
    const std::vector<Case> cases = {
        {KernelText::parseCpuinfo, "processor\t: 0\nmodel name\t: First CPU\n\n\nmodel name\t: Second CPU @ 2GHz\n",
         R"({"cpuModelName":"Second CPU @ 2GHz"})"},
        // A model name with a colon has three parts and is not taken.
        {KernelText::parseCpuinfo, "model name\t: Odd: CPU\n", "{}"},
        {KernelText::parseCpuinfo, "processor\t: 0\nflags\t\t: fpu\n", "{}"},
        {KernelText::parseLoadAvg, "0.05 0.10 0.08 1/123 4567\n",
         R"({"loadAverage10Mins":"0.08","runningProcesses":1,"totalProcesses":123})"},
        {KernelText::parseLoadAvg, "0.05 0.10 0.08 1/123\n", "{}"},
        {KernelText::parseLoadAvg, "0.05  0.10 0.08 1/123 4567\n", "{}"},
        {KernelText::parseLoadAvg, "0.05 0.10 0.08 x/123 4567\n", R"({"loadAverage10Mins":"0.08"})"},
        {KernelText::parseLoadAvg, "0.05 0.10 0.08 3/y 4567\n", R"({"loadAverage10Mins":"0.08","runningProcesses":3})"},
        {KernelText::parseSelfStatus, "Name:\tKavroServer\nFDSize:\t256\nThreads:\t 31\nVmRSS:\t 100 kB\n",
         R"({"fdSize":256,"numThreads":31})"},
        {KernelText::parseSelfStatus, "FDSize:\tlots\nThreads:\t7\n", R"({"numThreads":7})"},
        {KernelText::parseSelfStatm, "20512 3954 1500 200 0 3000 0\n", R"({"vmRss":3954,"vmSize":20512})"},
        {KernelText::parseSelfStatm, "20512 x 1500\n", R"({"vmSize":20512})"},
        {KernelText::parseSelfStatm, "20512\n", "{}"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parsed(c.parse, c.text), c.expected) << c.text;
}

// Setting files of our own, removed with the fixture.
class SettingFiles : public ::testing::Test
{
protected:
    // Each call adds a TemporaryFile, and the list keeps its elements in place, so returned paths
    // stay valid. The temporary ofstream is flushed and closed at the end of its statement, before
    // the path is returned. The files are deleted with the fixture.
    std::string file(const std::string& content)
    {
        m_files.emplace_back();
        std::ofstream(m_files.back().path()) << content;
        return m_files.back().path();
    }

    // This path is never created, so reading it always fails.
    std::string missing() const { return Poco::Path::temp() + "kavro-no-such-setting"; }

private:
    std::list<Poco::TemporaryFile> m_files; // never copied: a copy removes its file when it goes
};

TEST_F(SettingFiles, EachRowConvertsByItsTypeOrIsLeftOut)
{
    // Names the three tab-separated fields of a vector row in order. A row with fewer fields fills
    // only the first ones, as "short" shows.
    const SettingDefn::Fields minDefaultMax = {
        {"min", SettingType::Integer}, {"default", SettingType::Integer}, {"max", SettingType::Integer}};
    // The expected output shows these results. "2" reads as true. The string is trimmed at both
    // ends. "many", the value above 32 bits and the empty middle field each leave out their whole
    // row. The missing file and "12 kB" are left out too. A last line without a newline is still
    // read.
    const std::vector<SettingDefn> table = {
        {"on", SettingType::Boolean, file("1\n")},
        {"off", SettingType::Boolean, file("0")},
        {"two", SettingType::Boolean, file("2\n")},
        {"name", SettingType::String, file("  reno cubic bbr \n")},
        {"ratio", SettingType::Float, file("0.5\n")},
        {"rmem", SettingType::Vector, file("4096\t131072\t33554432\n"), minDefaultMax, "\t"},
        {"short", SettingType::Vector, file("4096\t131072\n"), minDefaultMax, "\t"},
        {"word", SettingType::Vector, file("4096\tmany\t33554432\n"), minDefaultMax, "\t"},
        {"huge", SettingType::Vector, file("4096\t131072\t4294967296\n"), minDefaultMax, "\t"},
        {"gap", SettingType::Vector, file("4096\t\t33554432\n"), minDefaultMax, "\t"},
        {"wmem", SettingType::Vector, file("4096\t16384\t4194304"), minDefaultMax, "\t"},
        {"absent", SettingType::Integer, missing()},
        {"notInt", SettingType::Integer, file("12 kB\n")},
    };
    EXPECT_EQ(json(Metrics::buildTcpStats(table)),
              R"({"name":"reno cubic bbr","off":false,"on":true,"ratio":0.5,)"
              R"("rmem":{"default":131072,"max":33554432,"min":4096},"short":{"default":131072,"min":4096},)"
              R"("two":true,"wmem":{"default":16384,"max":4194304,"min":4096}})");
}

TEST_F(SettingFiles, NoReadableFileGivesAnEmptyObject)
{
    const std::vector<SettingDefn> table = {{"a", SettingType::String, missing()},
                                            {"b", SettingType::Boolean, missing()}};
    // When no row can be read, the result is an empty object and not an error.
    EXPECT_EQ(Metrics::buildTcpStats(table)->size(), 0u);
}

TEST(KernelSettings, TheHostsOwnTcpSettingsAreRead)
{
    // No server is passed, so only the host's own kernel settings are read.
    const Poco::JSON::Object::Ptr tcp = Metrics(nullptr).buildTcpStats();
    if (!Poco::File("/proc/sys/net/ipv4/tcp_rmem").exists())
        GTEST_SKIP() << "no kernel TCP settings on this host";
    ASSERT_TRUE(tcp->has("rmem")) << json(tcp);
    const Poco::JSON::Object::Ptr rmem = tcp->getObject("rmem");
    EXPECT_TRUE(rmem->has("min") && rmem->has("default") && rmem->has("max")) << json(tcp);
    EXPECT_TRUE(tcp->has("congestionControl")) << json(tcp);
}

// The arguments are, in order, attempts, connections, connection seconds and peak concurrent
// connections.
IpStats::TimeSliceData slice(uint32_t attempts, uint32_t connections, uint32_t seconds, uint32_t concurrent)
{
    IpStats::TimeSliceData data;
    data.attempts = attempts;
    data.connections = connections;
    data.totalSeconds = seconds;
    data.maxConcurrent = concurrent;
    return data;
}

// Feeds the records in the given order into rankings of the given size and returns the written
// JSON.
std::string rankingsOf(int size, const std::vector<std::pair<std::string, IpStats::TimeSliceData>>& records)
{
    TopIpRankings rankings(size);
    for (const auto& record : records)
        rankings.add(record.first, record.second);
    Poco::JSON::Object::Ptr ipstats = new Poco::JSON::Object;
    rankings.writeTo(*ipstats);
    return json(ipstats);
}

TEST(TopIpRankings, KeepTheLargestCountsAndAtACutTheLargerAddress)
{
    // Walked in ascending address order, as the records are kept.
    EXPECT_EQ(rankingsOf(2, {{"10.0.0.1", slice(5, 5, 50, 1)},
                             {"10.0.0.2", slice(9, 9, 90, 3)},
                             {"10.0.0.3", slice(9, 9, 7, 2)}}),
              R"({"blocked":[],)"
              R"("connectionSeconds":[{"count":90,"ip":"10.0.0.2"},{"count":50,"ip":"10.0.0.1"}],)"
              R"("established":[{"count":9,"ip":"10.0.0.3"},{"count":9,"ip":"10.0.0.2"}],)"
              R"("maxConcurrent":[{"count":3,"ip":"10.0.0.2"},{"count":2,"ip":"10.0.0.3"}]})");
}

// Blocked is attempts minus connections: 0 for a, 2 for b, 3 for c. A count of 0 is not listed
// there, but c still ranks in "established" with 0, and the tie between b and a puts b first.
TEST(TopIpRankings, BlockedCountsAttemptsBeyondConnectionsOnly)
{
    const std::string text = rankingsOf(5, {{"a", slice(10, 10, 0, 0)}, {"b", slice(12, 10, 0, 0)},
                                            {"c", slice(3, 0, 0, 0)}});
    EXPECT_NE(text.find(R"("blocked":[{"count":3,"ip":"c"},{"count":2,"ip":"b"}])"), std::string::npos) << text;
    // Addresses without connections still take part in the other rankings.
    EXPECT_NE(text.find(R"("established":[{"count":10,"ip":"b"},{"count":10,"ip":"a"},{"count":0,"ip":"c"}])"),
              std::string::npos)
        << text;
}

class MetricsDocument : public ::testing::Test
{
protected:
    // Each test gets a new server, so all counters start at zero.
    std::unique_ptr<KavroServer> server = std::make_unique<KavroServer>();
};

TEST_F(MetricsDocument, SectionsAndTheirMembers)
{
    const Poco::JSON::Object::Ptr document = Metrics(server.get()).getCurrentMetrics();
    for (const char* section : {"system", "process", "network", "ratesonde", "ipstats"})
        ASSERT_TRUE(document->getObject(section)) << section;
    const Poco::JSON::Object::Ptr system = document->getObject("system");
    EXPECT_TRUE(system->getObject("os")->has("name"));
    EXPECT_GE(system->getValue<int>("cpus"), 1);
    const Poco::JSON::Object::Ptr limits = system->getObject("limits");
    ASSERT_TRUE(limits);
    EXPECT_FALSE(limits->getObject("numFiles")->getValue<std::string>("soft").empty());
    const Poco::JSON::Object::Ptr process = document->getObject("process");
    EXPECT_GE(process->getValue<int>("numThreads"), 1);
    // Sizes are 32-bit page counts: a sanitizer's reservations (terabytes of
    // address space) do not fit, and then neither size is reported.
    std::ifstream statm("/proc/self/statm");
    // Reads the first statm field, the total size in pages, which decides whether the 32-bit sizes
    // can be reported.
    long long pages = 0;
    statm >> pages;
    EXPECT_EQ(process->has("vmSize"), pages <= INT32_MAX) << pages;
    EXPECT_EQ(process->has("vmRss"), pages <= INT32_MAX) << pages;
    const Poco::JSON::Object::Ptr network = document->getObject("network");
    // A new server has had no connections, so the stats array is empty and the counters are zero.
    EXPECT_EQ(network->getArray("stats")->size(), 0u);
    EXPECT_EQ(network->getValue<uint64_t>("blocked"), 0u);
    EXPECT_EQ(network->getValue<uint32_t>("exceededMaxDuration"), 0u);
}

TEST_F(MetricsDocument, EachDocumentStartsANewPeriodOfTheByteCounts)
{
    // Downloaded bytes appear as sentBytes and uploaded bytes as receivedBytes.
    server->recordDownloadedBytes("", 1000);
    server->recordUploadedBytes(std::string(), 300);
    const Poco::JSON::Object::Ptr first = Metrics(server.get()).getCurrentMetrics()->getObject("ratesonde");
    EXPECT_EQ(first->getValue<uint64_t>("sentBytes"), 1000u);
    EXPECT_EQ(first->getValue<uint64_t>("receivedBytes"), 300u);
    // Building a document resets the period counts to 0, while the totals keep 1000 and 300,
    // reported as strings.
    const Poco::JSON::Object::Ptr second = Metrics(server.get()).getCurrentMetrics()->getObject("ratesonde");
    EXPECT_EQ(second->getValue<uint64_t>("sentBytes"), 0u);
    EXPECT_EQ(second->getValue<uint64_t>("receivedBytes"), 0u);
    EXPECT_EQ(second->getValue<std::string>("sentBytesTotal"), "1000");
    EXPECT_EQ(second->getValue<std::string>("receivedBytesTotal"), "300");
}

TEST_F(MetricsDocument, AddressRankingsOrDisabled)
{
    IpStatsManager& manager = server->getIpStatsManager();
    // A top count of 0 replaces the rankings with {"disabled":true}.
    manager.setMetricsTopIpCount(0);
    EXPECT_EQ(json(Metrics(server.get()).buildIpStats()), R"({"disabled":true})");

    manager.setMetricsTopIpCount(2);
    // Each allowed call counts as an attempt, but no connection is recorded: 3 for .7 and 1 for
    // .8.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(manager.shouldAllowConnection("192.0.2.7"));
    ASSERT_TRUE(manager.shouldAllowConnection("192.0.2.8"));
    const std::string text = json(Metrics(server.get()).buildIpStats());
    // Attempts without a connection count as blocked.
    EXPECT_NE(text.find(R"("blocked":[{"count":3,"ip":"192.0.2.7"},{"count":1,"ip":"192.0.2.8"}])"),
              std::string::npos)
        << text;
}
} // namespace
