// Shared server state: session contexts, packet-loss records, counters,
// identity texts and statistics.
#include "app/KavroServer.h"

#include "app/KavroTools.h"
#include "app/LogText.h"
#include "app/Version.h"
#include "traceroute/ResultUploader.h"
#include "traceroute/TracerouteDispatcher.h"
#include "traceroute/TracerouteNotification.h"
#include "traceroute/TracerouteRunner.h"

#include "KavroSuite/Constants.h"

#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Net/ServerSocket.h>

#include <mutex>

// std::atomic cannot be copied, so the copy reads the source total once with load() and takes the
// plain lastReported field as it is.
KavroServer::BytesTransferred::BytesTransferred(const BytesTransferred& other)
    : total(other.total.load())
    , lastReported(other.lastReported)
{
}

KavroServer::BytesTransferred& KavroServer::BytesTransferred::operator=(const BytesTransferred& other)
{
    // Assignment follows the same rule: the atomic total is loaded from the other side and stored,
    // never copied directly.
    lastReported = other.lastReported;
    total.store(other.total.load());
    return *this;
}

Poco::SharedPtr<ClientSessionContext> KavroServer::getClientSessionContext(const std::string& guid)
{
    // The cache guards itself: a hit needs no server lock, so transfers of
    // many connections do not queue on it for every chunk they count.
    Poco::SharedPtr<ClientSessionContext> context = m_sessionContexts.get(guid);
    if (context)
        return context;

    // A miss is created under the server lock, so that two threads asking for
    // the same new GUID get the same context.
    Poco::Mutex::ScopedLock lock(m_serverLock);
    // Looked up again under the lock: another thread may have added this GUID between the first
    // lookup and taking the lock, and only one context may be created for it.
    context = m_sessionContexts.get(guid);
    if (!context)
    {
        m_sessionContexts.add(guid, new ClientSessionContext(*this, m_uploadStatsSampler, m_uploadStatsQuota));
        // The context is read back from the cache, so the caller holds the same shared pointer
        // that later lookups return.
        context = m_sessionContexts.get(guid);
    }
    return context;
}

void KavroServer::recordDownloadedBytes(const std::string& guid, uint64_t bytes)
{
    // Zero-byte reports change nothing and skip the context lookup; with an empty GUID only the
    // server-wide total grows.
    if (bytes == 0)
        return;
    m_downloadedBytes.total.fetch_add(bytes, std::memory_order_relaxed);
    if (!guid.empty())
        getClientSessionContext(guid)->recordDownloadedBytes(bytes);
}

void KavroServer::recordUploadedBytes(const std::string& guid, uint64_t bytes, const std::string& clientAddress)
{
    if (bytes == 0)
        return;
    // An empty GUID gets a null context instead of a cache entry, so its bytes count only toward
    // the server-wide total.
    recordUploadedBytes(guid.empty() ? Poco::SharedPtr<ClientSessionContext>() : getClientSessionContext(guid), bytes,
                        clientAddress);
}

void KavroServer::recordUploadedBytes(Poco::SharedPtr<ClientSessionContext> context, uint64_t bytes,
                                      const std::string& clientAddress)
{
    // Checked again because callers that already hold a context call this overload directly.
    if (bytes == 0)
        return;
    m_uploadedBytes.total.fetch_add(bytes, std::memory_order_relaxed);
    if (context)
        context->recordUploadedBytes(bytes, clientAddress);
}

namespace
{
// Copies one direction and marks what was copied as reported. The reported
// mark is the total that was read, so bytes added in between are reported
// next time rather than lost.
void takeReport(KavroServer::BytesTransferred& counts, KavroServer::BytesTransferred& copy)
{
    const uint64_t total = counts.total.load();
    // The copy gets the previous mark and the new total, so the caller's delta is total minus
    // lastReported. Example: total 1500 with mark 1000 gives a copy of 1500/1000, a delta of 500,
    // and leaves the counter's mark at 1500.
    copy.lastReported = counts.lastReported;
    copy.total.store(total);
    counts.lastReported = total;
}
} // namespace

void KavroServer::retrieveBytesTransferredMetrics(BytesTransferred& downloaded, BytesTransferred& uploaded)
{
    takeReport(m_downloadedBytes, downloaded);
    takeReport(m_uploadedBytes, uploaded);
}

uint64_t KavroServer::createPacketLossResult(const std::string& guid)
{
    // An empty GUID opens nothing and gets 0.
    if (guid.empty())
        return 0;
    Poco::Mutex::ScopedLock lock(m_serverLock);
    // Each opening gets a number one above the last and replaces any earlier record of the same
    // GUID with an empty one.
    const uint64_t opening = ++m_packetLossOpenings;
    m_packetLoss[guid] = OpenedPacketLoss{PacketLossResult(), opening};
    return opening;
}

void KavroServer::incrementPacketsReceived(const std::string& guid, int sequence)
{
    if (guid.empty())
        return;
    Poco::Mutex::ScopedLock lock(m_serverLock);
    const auto it = m_packetLoss.find(guid);
    // Probes for a GUID with no open record are dropped.
    if (it != m_packetLoss.end())
        it->second.result.countProbe(sequence);
}

PacketLossResult KavroServer::getPacketLossResult(const std::string& guid)
{
    Poco::Mutex::ScopedLock lock(m_serverLock);
    const auto it = m_packetLoss.find(guid);
    // Returns a copy taken under the lock; an unknown GUID, including the empty one, which
    // createPacketLossResult never stores, yields an empty result.
    return it == m_packetLoss.end() ? PacketLossResult() : it->second.result;
}

void KavroServer::clearPacketLossResult(const std::string& guid, uint64_t opening)
{
    if (guid.empty())
        return;
    Poco::Mutex::ScopedLock lock(m_serverLock);
    const auto it = m_packetLoss.find(guid);
    // Only the opening that created the record may erase it. Example: a GUID opened as 5 and
    // reopened as 6 keeps its record when the clear for 5 arrives.
    if (it != m_packetLoss.end() && it->second.opening == opening)
        m_packetLoss.erase(it);
}

std::vector<std::string> KavroServer::getCapabilities() const
{
    return {Kavro::Capabilities::kServerHostAuth, Kavro::Capabilities::kUploadStats};
}

Poco::UUID KavroServer::getServerInstanceId()
{
    // Throws Poco::NullValueException until an instance ID has been assigned.
    if (!m_instanceId)
        throw Poco::NullValueException("Server instance ID has not been defined");
    return *m_instanceId;
}

std::string KavroServer::getUserAgent()
{
    const Poco::UInt32 library = Poco::Environment::libraryVersion();
    // The three highest bytes of Poco's packed library version are printed as its dotted version
    // parts; the lowest byte is left out.
    return Poco::format("KavroServer/%s (%s %s; %s; build %s) Poco/%?d.%?d.%?d (%?d cores)", Version::projectVersion(),
                        Poco::Environment::osDisplayName(), Poco::Environment::osVersion(), getOsArchitecture(),
                        Version::build(), (library >> 24) & 0xFF, (library >> 16) & 0xFF, (library >> 8) & 0xFF,
                        Poco::Environment::processorCount());
}

std::string KavroServer::getOsArchitecture()
{
    // Queried once on the first call; static initialisation is thread-safe under C++11, and later
    // calls return a copy of the stored text.
    static const std::string architecture = Poco::Environment::osArchitecture();
    return architecture;
}

const char* const KavroServer::TEST_TRAFFIC_ORIGINATION = "ratesonde-client";

bool KavroServer::tracerouteInitiate(const std::string& guid, const std::string& ip, const std::string& origination,
                                     const std::string& customConfig, int* queueSize, int* executing)
{
    // Fills the optional queue and executing outputs; null pointers are skipped, and no dispatcher
    // counts as 0 executing.
    const auto report = [&] {
        if (queueSize)
            *queueSize = m_tracerouteQueue.size();
        if (executing)
            *executing = m_tracerouteDispatcher ? m_tracerouteDispatcher->activeCount() : 0;
    };
    // Reported before any check, so a refused request still gives the caller current figures.
    report();
    if (!m_tracerouteEnabled || guid.empty() || ip.empty() || KavroTools::areThreadsExit())
        return false;
    // Any colon marks the address as IPv6.
    if (ip.find(':') != std::string::npos)
    {
        poco_debug_f1(logger(), "Traceroute: IP Address %s is ipv6, which is currently not supported.", ip);
        return false;
    }

    Poco::ScopedLock<Poco::Mutex> lock(m_serverLock);
    // Jobs have nowhere to go before the serving start made the uploader.
    if (!m_resultUploader || !m_tracerouteDispatcher)
        return false;
    // Poco::Mutex is recursive, so the lock taken again inside getClientSessionContext on a miss
    // does not deadlock.
    Poco::SharedPtr<ClientSessionContext> context = getClientSessionContext(guid);
    // A GUID holds one traceroute at a time; a second request while its runner exists is refused.
    if (context->getTraceroute())
        return false;
    // The queue is bounded: a full queue refuses at once, nothing waits for room.
    if (m_tracerouteQueue.size() >= m_tracerouteQueueLimit)
    {
        // Refusals are counted so each log line shows how many were refused in all.
        const int refused = ++m_tracerouteQueueRefusals;
        poco_debug_f3(logger(), "Traceroute: queue full (%d waiting); request for guid %s refused (%d refused so far).",
                      m_tracerouteQueue.size(), escapeForLog(guid), refused);
        return false;
    }
    context->createTraceroute(ip, guid, origination, customConfig, *m_resultUploader);
    Poco::SharedPtr<TracerouteRunner> runner = context->getTraceroute();
    // The probe timeout is set before the job is queued, so it is in place before any dispatcher
    // thread can see the runner.
    runner->setProbeTimeoutMs(m_tracerouteProbeTimeoutMs);
    m_tracerouteQueue.enqueueNotification(new TracerouteNotification(runner));
    poco_debug_f3(logger(), "Initiating new traceroute for guid %s, queue size %d, executing %d", escapeForLog(guid),
                  m_tracerouteQueue.size(), m_tracerouteDispatcher->activeCount());
    // Reported again so the outputs include the job just queued.
    report();
    return true;
}

int KavroServer::openConnections(const Poco::Net::TCPServer& server) const
{
    // Connections waiting in the keep-alive loop (fresh ones before their
    // first bytes, kept-alive ones between two requests), and those it handed
    // to a worker, hold no listener thread but are open connections of their
    // port all the same.
    const int loop = m_keepAliveLoop ? static_cast<int>(m_keepAliveLoop->open(server.port())) : 0;
    return server.currentConnections() + loop;
}

int KavroServer::acceptedConnections(const Poco::Net::TCPServer& server) const
{
    // Accepted connections likewise add those the keep-alive loop admitted on this port to the
    // listener's own total.
    const int loop = m_keepAliveLoop ? static_cast<int>(m_keepAliveLoop->admitted(server.port())) : 0;
    return server.totalConnections() + loop;
}

std::map<std::string, int> KavroServer::retrieveShortStatsMap()
{
    // Every key read by displayShortStats is present from the start, so the map holds them at 0
    // even when there are no TCP servers.
    std::map<std::string, int> stats = {{"current", 0}, {"queued", 0}, {"queueFull", 0}, {"max_concurrent", 0}, {"current_threads", 0}};
    // Uptime in whole seconds, narrowed to int.
    stats["uptime"] = static_cast<int>(uptime().totalSeconds());
    for (const auto& server : m_tcpServers)
    {
        stats["current"] += openConnections(*server);
        stats["queued"] += server->queuedConnections();
        stats["queueFull"] += server->refusedConnections();
        stats["max_concurrent"] += server->maxConcurrentConnections();
        stats["current_threads"] += server->currentThreads();
    }
    // Blocked addresses are one server-wide figure, set once rather than summed per port.
    stats["blocked"] = m_ipStatsManager.getBlocked();
    return stats;
}

std::string KavroServer::retrieveStats()
{
    std::string text;
    for (const auto& server : m_tcpServers)
    {
        if (!text.empty())
            text += '\n';
        // Each port gets one line; the blocked figure is the same server-wide count on every line.
        text += Poco::format("TCP port: %?d - current: %?d, queued: %?d, blocked: %?d, queueFull: %?d, concurrent: %?d, "
                             "currentThreads: %?d",
                             static_cast<int>(server->port()),
                             openConnections(*server),
                             server->queuedConnections(),
                             m_ipStatsManager.getBlocked(), server->refusedConnections(),
                             server->maxConcurrentConnections(), server->currentThreads());
    }
    return text;
}

void KavroServer::displayStats()
{
    poco_information(logger(), retrieveStats());
}

std::string KavroServer::retrieveStatsAndUptime()
{
    return Poco::format("%s\nUptime: %?d\n", retrieveStats(), static_cast<Poco::Int64>(uptime().totalSeconds()));
}

void KavroServer::displayShortStats()
{
    auto stats = retrieveShortStatsMap();
    logger().information(Poco::format(
        "TCP uptime: %?d - total current: %?d, queued: %?d, blocked: %?d, queueFull: %?d, concurrent: %?d, currentThreads: %?d",
        stats["uptime"], stats["current"], stats["queued"], stats["blocked"], stats["queueFull"], stats["max_concurrent"],
        stats["current_threads"]));
}

void KavroServer::onServerUpdaterStateChangedEvent(const void*, KavroServerUpdater::ServerUpdateState& state)
{
    // The handler must not run while the instance locker reports this process as manager.
    poco_assert(!m_instLocker.isManager());
    // Only the UPDATE_READY state acts; every other state is ignored.
    if (state != KavroServerUpdater::UPDATE_READY)
        return;
    if (m_instLocker.isManagerActive(1500))
    {
        poco_information(logger(), "Terminating server to apply update");
        // The update request is recorded before terminate, so it is already set while the server
        // shuts down.
        m_instLocker.requestUpdate(true);
        terminate();
    }
    else
    {
        poco_error(logger(), "New update available, but can't terminate because the manager doesn't seem to be running");
    }
}

bool KavroServer::requestCounterpartGracefulExit(std::string reason)
{
    return m_instLocker.requestCounterpartGracefulExit(reason, false);
}

void KavroServer::upgrade()
{
    // Only sets the upgrade event and returns at once.
    m_upgradeEvent.set();
}
