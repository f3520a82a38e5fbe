/*
 * Builds the metrics document out of five sections. getCurrentMetrics calls one builder per
 * section, and each builder makes its own object from /proc files read through KernelText, from
 * getrlimit and Poco::Environment, or from the counters of the KavroServer held in m_server. An
 * unreadable file or a failing call leaves members out rather than failing the document, and the
 * "tcp" and "limits" objects are omitted when they come out empty. The "ipstats" section walks
 * every record of the server's IpStatsManager through a TopIpRankings. m_server must be set and
 * must outlive the Metrics.
 */
#include "metrics/Metrics.h"

#include "admission/ConnectionTracker.h"
#include "admission/IpStatsManager.h"
#include "app/KavroServer.h"
#include "metrics/KernelText.h"
#include "metrics/TopIpRankings.h"

#include <Poco/Environment.h>
#include <Poco/Format.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/Timestamp.h>

#include <sys/resource.h>

#include <string>
#include <utility>

namespace
{
// Runs parse on the file's text; an unreadable file adds nothing.
template <typename Parse>
void parseFile(const char* path, Poco::JSON::Object& object, Parse parse)
{
    // The parser gets the whole file text at once.
    const boost::shared_ptr<std::string> text = KernelText::slurp(path);
    if (text)
        parse(*text, object);
}

void addLimit(Poco::JSON::Object& limits, const char* name, int resource)
{
    rlimit limit{};
    // A failing getrlimit leaves this limit out.
    if (::getrlimit(static_cast<__rlimit_resource>(resource), &limit) != 0)
        return;
    Poco::JSON::Object::Ptr entry = new Poco::JSON::Object;
    // The limits are sent as decimal text, so values above 2^53, such as the unlimited value, keep
    // every digit for JSON readers that use doubles.
    entry->set("hard", std::to_string(static_cast<unsigned long long>(limit.rlim_max)));
    entry->set("soft", std::to_string(static_cast<unsigned long long>(limit.rlim_cur)));
    limits.set(name, entry);
}
} // namespace

// The count is stored as uint32_t, and rankings order by that unsigned value.
Metrics::TopIp::TopIp(std::string ipText, int countValue)
    : ip(std::move(ipText)), count(static_cast<uint32_t>(countValue))
{
}

Poco::JSON::Object::Ptr Metrics::getCurrentMetrics() const
{
    // Exceptions from the builders are not caught here; uploadOnce catches them for the whole
    // round.
    Poco::JSON::Object::Ptr document = new Poco::JSON::Object;
    document->set("system", buildSystemStats());
    document->set("process", buildProcessStats());
    document->set("network", buildNetworkStats());
    document->set("ratesonde", buildRatesondeStats());
    document->set("ipstats", buildIpStats());
    return document;
}

// --- system -----------------------------------------------------------------------

Poco::JSON::Object::Ptr Metrics::buildSystemStats() const
{
    Poco::JSON::Object::Ptr system = new Poco::JSON::Object;
    Poco::JSON::Object::Ptr os = new Poco::JSON::Object;
    os->set("name", Poco::Environment::osName());
    os->set("version", Poco::Environment::osVersion());
    system->set("os", os);
    parseCpuinfo(system);
    parseLoadAvg(system);
    Poco::JSON::Object::Ptr limits = new Poco::JSON::Object;
    parseLimits(limits);
    // "limits" appears only when at least one getrlimit call succeeded.
    if (limits->size() > 0)
        system->set("limits", limits);
    system->set("cpus", Poco::Environment::processorCount());
    return system;
}

void Metrics::parseCpuinfo(Poco::JSON::Object::Ptr system) const
{
    // The KernelText function is passed as the parse callable; the template takes its type.
    parseFile("/proc/cpuinfo", *system, KernelText::parseCpuinfo);
}

void Metrics::parseLoadAvg(Poco::JSON::Object::Ptr system) const
{
    parseFile("/proc/loadavg", *system, KernelText::parseLoadAvg);
}

void Metrics::parseLimits(Poco::JSON::Object::Ptr limits) const
{
    // Each limit becomes {"hard","soft"} under its own name.
    addLimit(*limits, "numFiles", RLIMIT_NOFILE);
    addLimit(*limits, "rss", RLIMIT_RSS);
}

// --- process ----------------------------------------------------------------------

Poco::JSON::Object::Ptr Metrics::buildProcessStats() const
{
    Poco::JSON::Object::Ptr process = new Poco::JSON::Object;
    // Uptime is truncated to whole seconds as an int.
    process->set("uptime", static_cast<int>(m_server->uptime().totalSeconds()));
    parseSelfStatus(process);
    parseSelfStatm(process);
    return process;
}

void Metrics::parseSelfStatus(Poco::JSON::Object::Ptr process) const
{
    parseFile("/proc/self/status", *process, KernelText::parseSelfStatus);
}

void Metrics::parseSelfStatm(Poco::JSON::Object::Ptr process) const
{
    parseFile("/proc/self/statm", *process, KernelText::parseSelfStatm);
}

// --- network ----------------------------------------------------------------------

Poco::JSON::Object::Ptr Metrics::buildNetworkStats() const
{
    Poco::JSON::Object::Ptr network = new Poco::JSON::Object;
    const Poco::JSON::Object::Ptr tcp = buildTcpStats();
    // "tcp" is present only when at least one TCP setting could be read and converted.
    if (tcp->size() > 0)
        network->set("tcp", tcp);
    network->set("listeningAddresses", buildListeningAddresses());

    Poco::JSON::Array::Ptr stats = new Poco::JSON::Array;
    for (const auto& server : m_server->getTCPServers())
    {
        // This is the socket's bound local address, so the port is the one actually in use.
        const Poco::Net::SocketAddress address = server->socket().address();
        Poco::JSON::Object::Ptr entry = new Poco::JSON::Object;
        entry->set("host", address.host().toString());
        entry->set("port", address.port());
        entry->set("current", m_server->openConnections(*server));
        entry->set("queued", server->queuedConnections());
        // The count of refused connections is reported under the name queueFull.
        entry->set("queueFull", server->refusedConnections());
        entry->set("maxConcurrent", server->maxConcurrentConnections());
        entry->set("total", m_server->acceptedConnections(*server));
        stats->add(entry);
    }
    network->set("stats", stats);
    network->set("blocked", m_server->getIpStatsManager().getBlocked());
    const boost::shared_ptr<ConnectionTracker> tracker = m_server->getConnectionTracker();
    // Without a tracker the member still appears, with the value 0.
    network->set("exceededMaxDuration", tracker ? tracker->getTimedOut() : uint32_t(0));
    return network;
}

Poco::JSON::Array::Ptr Metrics::buildListeningAddresses() const
{
    Poco::JSON::Array::Ptr addresses = new Poco::JSON::Array;
    for (const std::string& address : m_server->getListeningIPAddresses())
        addresses->add(address);
    return addresses;
}

Poco::JSON::Object::Ptr Metrics::buildTcpStats() const
{
    // Uses the global TCP_SETTINGS table, in table order.
    return buildTcpStats(TCP_SETTINGS);
}

// Static, so it needs no server and works on any table.
Poco::JSON::Object::Ptr Metrics::buildTcpStats(const std::vector<SettingDefn>& table)
{
    return KernelText::readSettings(table);
}

Poco::JSON::Object::Ptr Metrics::parseStringAsVector(const std::string& text, const SettingDefn::Fields& fields,
                                                     const std::string& separators) const
{
    return KernelText::parseStringAsVector(text, fields, separators);
}

// --- test counters ------------------------------------------------------------------

Poco::JSON::Object::Ptr Metrics::buildRatesondeStats() const
{
    Poco::JSON::Object::Ptr ratesonde = new Poco::JSON::Object;
    ratesonde->set("uniqueTests", m_server->getTotalUniqueTests());
    ratesonde->set("unidentifiedTests", m_server->getTotalUnidentifiedTests());
    KavroServer::BytesTransferred downloaded;
    KavroServer::BytesTransferred uploaded;
    m_server->retrieveBytesTransferredMetrics(downloaded, uploaded);
    // Each atomic total is loaded once, so the delta and the total below come from the same
    // snapshot.
    const uint64_t sentTotal = downloaded.total.load();
    const uint64_t receivedTotal = uploaded.total.load();
    // sentBytes is the growth since lastReported: a total of 5000 with lastReported 3200 gives
    // 1800.
    ratesonde->set("sentBytes", sentTotal - downloaded.lastReported);
    ratesonde->set("receivedBytes", receivedTotal - uploaded.lastReported);
    // The totals are sent as text so that all 64 bits survive.
    ratesonde->set("sentBytesTotal", std::to_string(sentTotal));
    ratesonde->set("receivedBytesTotal", std::to_string(receivedTotal));
    return ratesonde;
}

// --- busiest addresses ------------------------------------------------------------

Poco::JSON::Object::Ptr Metrics::buildIpStats() const
{
    Poco::JSON::Object::Ptr ipstats = new Poco::JSON::Object;
    IpStatsManager& manager = m_server->getIpStatsManager();
    const int size = manager.getMetricsTopIpCount();
    // A top-N count below 1 turns the section into just {"disabled": true}.
    if (size < 1)
    {
        ipstats->set("disabled", true);
        return ipstats;
    }
    // Marks the start time for the elapsed milliseconds in the debug log.
    const Poco::Timestamp start;
    TopIpRankings rankings(size);
    int walked = 0;
    // The callback runs once per record, and walked counts the records for the log.
    manager.forEachRecord([&](const std::string& ip, const IpStats& stats) {
        ++walked;
        rankings.add(ip, stats.getAccumulatedStats());
    });
    rankings.writeTo(*ipstats);
    // elapsed() is in microseconds, so dividing by 1000 gives milliseconds.
    poco_debug(logger(), Poco::format("IP Stats metric collection: %?d entries processed [%.0fms exec]", walked,
                                      static_cast<double>(start.elapsed()) / 1000.0));
    return ipstats;
}
