// Serving start and orderly shutdown.
#include "app/KavroServer.h"

#include "admission/ConnectionTracker.h"
#include "app/IdleThreadCollector.h"
#include "app/KavroHTTPClientSession.h"
#include "app/KavroTools.h"
#include "app/ServingLimits.h"
#include "netext/deadlines/OfferedWindow.h"
#include "traceroute/ResultUploader.h"
#include "traceroute/TracerouteDispatcher.h"
#include "traceroute/TracerouteRunner.h"
#include "udp/UDPThread.h"

#include <Poco/Delegate.h>
#include <Poco/Error.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <optional>
#include <thread>

#include <sched.h>
#include <sys/resource.h>

namespace
{
const char* kDefaultResultEndpoint = "https://results.kavro.example/reports/server/";
const int kDefaultMaxConnectionSeconds = 60;
// How often idle worker threads beyond the pool's minimum are handed back.
const std::chrono::seconds kIdleThreadCollectInterval(5);
// Connection threads idle for longer end (as the pool's threads do).
const std::chrono::seconds kConnectionWorkerIdleTime(10);

// CPUs in the process's affinity mask (what taskset or a cgroup allows),
// at least 1.
int allowedCpuCount()
{
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (::sched_getaffinity(0, sizeof(mask), &mask) == 0)
        return std::max(1, CPU_COUNT(&mask));
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}
} // namespace

int KavroServer::serve()
{
    m_servingStarted = true;
    bool started = false;
    try
    {
        started = startServing();
    }
    catch (...)
    {
        // A start that fails half-way still takes down what it started before
        // the framework reports the failure.
        shutdown();
        throw;
    }
    if (!started)
    {
        shutdown();
        return EXIT_SOFTWARE;
    }
    waitForTerminationRequest();
    return shutdown();
}

bool KavroServer::startServing()
{
    generateDownloadData();

    prepareTraceroutes();
    if (m_tracerouteEnabled)
    {
        for (int i = 0, n = traceroutePool().capacity(); i < n; ++i)
            traceroutePool().start(*m_tracerouteDispatcher, "tracerouteDispatcher");
    }

    configureWorkerPool();
    raiseOpenFileLimit();
    if (!readIPsFromConfig())
        return false;

    m_connectionTracker->setMaxConnectionDuration(std::chrono::seconds(maxConnectionSeconds()));
    if (!m_connectionTracker->start())
    {
        poco_error(logger(), "Unable to start the connection tracker.");
        return false;
    }

    startKeepAliveLoop();
    noteKernelWithoutWindow();
    if (!startTCPServers() || !startUDPServers())
        return false;

    workerPool().start(m_certificateManager, "TLSCertificateManager::maintenanceLoop");
    displayStats();

    if (!m_metricsUploader.start())
    {
        poco_error(logger(), "Unable to create update thread. Exit with software error!");
        return false;
    }

    m_updater->initialize(*this);
    if (!m_develop && m_updater->isAutoUpdatesEnabled())
    {
        m_updater->getStateChangedEvent() += Poco::delegate(this, &KavroServer::onServerUpdaterStateChangedEvent);
        if (!m_updater->start())
        {
            poco_error(logger(), "Unable starts server updater. Exit with software error!");
            return false;
        }
    }
    else
    {
        poco_information(logger(), "Server updates were disabled.");
    }

    m_ipStatsManager.start();
    return true;
}

int KavroServer::maxConnectionSeconds() const
{
    const int configured = config().getInt("KavroServer.maxConnectionSeconds", kDefaultMaxConnectionSeconds);
    if (configured > 0)
        return configured;
    // No lifetime at all would end every connection the moment it starts.
    poco_warning_f2(logger(), "KavroServer.maxConnectionSeconds must be above 0, not %?d; using %?d",
                    configured, kDefaultMaxConnectionSeconds);
    return kDefaultMaxConnectionSeconds;
}

void KavroServer::prepareTraceroutes()
{
    m_tracerouteEnabled = config().getBool("KavroServer.performTraceroutes", true);
    m_tracerouteQueueLimit = std::max(0, config().getInt("KavroServer.traceroute.maxQueuedJobs", 1000));
    const int probeTimeout = config().getInt("KavroServer.traceroute.probeTimeoutMs", TracerouteRunner::kDefaultProbeTimeoutMs);
    m_tracerouteProbeTimeoutMs = probeTimeout > 0 ? probeTimeout : TracerouteRunner::kDefaultProbeTimeoutMs;
    m_resultUploader = std::make_unique<ResultUploader>(config().getString("KavroServer.resultEndpointUrl", kDefaultResultEndpoint));
    m_tracerouteDispatcher = boost::make_shared<TracerouteDispatcher>(m_tracerouteQueue);
}

void KavroServer::configureWorkerPool()
{
    const int capacity = workerPoolCapacity(config().getInt("KavroServer.workerThreadPool.capacity", 30000));
    const int stackBytes = workerStackSize(config().getInt("KavroServer.workerThreadPool.stackSizeBytes", 102400));
    workerPool().setStackSize(stackBytes);
    workerPool().addCapacity(capacity - workerPool().capacity());
    // Connections are served on these threads once they have bytes to read
    // (the listeners' own pool above serves only what the loop could not
    // take). One idle thread per CPU is kept started.
    WorkerThreads::Settings connectionWorkers;
    connectionWorkers.capacity = static_cast<std::size_t>(capacity);
    m_connectionCapacity.setLimit(static_cast<std::size_t>(capacity));
    connectionWorkers.spare = static_cast<std::size_t>(allowedCpuCount());
    connectionWorkers.stackBytes = stackBytes;
    connectionWorkers.idleTime = kConnectionWorkerIdleTime;
    m_connectionWorkers = std::make_unique<WorkerThreads>("connection", connectionWorkers);
    m_ipStatsManager.setMaxConcurrentPerIp(
        maxConnectionsPerIp(config().getInt("KavroServer.ipTracking.maxConnPerIp", 500), capacity));
    m_uploadStatsQuota.setLimits(
        config().getInt("KavroServer.uploadStats.maxSeriesPerIp", UploadStatsQuota::DEFAULT_PER_ADDRESS),
        config().getInt("KavroServer.uploadStats.maxSeries", UploadStatsQuota::DEFAULT_TOTAL));
    m_idleThreadCollector = std::make_unique<IdleThreadCollector>(
        workerPool(), std::chrono::duration_cast<std::chrono::milliseconds>(kIdleThreadCollectInterval));
}

void KavroServer::startKeepAliveLoop()
{
    // One loop thread per CPU the process may run on: short requests are
    // answered on these threads, and with fewer of them many clients' pings
    // queued behind each other (measured with 4 of 8: a tenth fewer requests
    // per second); more than the CPUs allowed only take turns on them.
    const int cpus = allowedCpuCount();
    // The keep-alive time-out of the HTTP connections (the framework's default).
    const Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    const Poco::Timespan idle = params->getKeepAliveTimeout();
    m_keepAliveLoop = std::make_unique<KeepAliveLoop>(*m_connectionWorkers, cpus,
                                                      std::chrono::milliseconds(idle.totalMilliseconds()));
}

void KavroServer::noteKernelWithoutWindow()
{
    // Asked of a socket that has not connected: the record's length is the
    // kernel's, whatever the socket's state.
    const Poco::Net::StreamSocket probe(Poco::Net::SocketAddress::IPv4);
    const std::optional<bool> tells = tellsOfferedWindow(probe.impl()->sockfd());
    if (!tells || *tells)
        return;
    poco_warning(logger(), "This kernel tells no receive window of a peer (TCP_INFO without tcpi_snd_wnd, before "
                           "Linux 5.4): every window counts as small, so a download client is let go one send "
                           "time-out after its last progress whatever its receive buffer, one reading slowly "
                           "through a large buffer too");
}

void KavroServer::raiseOpenFileLimit()
{
    struct rlimit limit = {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
    {
        poco_error_f2(logger(), "getrlimit failed: [%?d] %s", -1, Poco::Error::getMessage(errno));
        return;
    }
    const rlim_t target = openFileTarget(workerPool().capacity(), limit.rlim_cur, limit.rlim_max);
    if (target == limit.rlim_cur)
        return;
    limit.rlim_cur = target;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
    {
        poco_error_f2(logger(), "setrlimit failed: [%?d] %s", -1, Poco::Error::getMessage(errno));
    }
}

int KavroServer::shutdown()
{
    if (!m_servingStarted || m_shutdownDone)
        return m_instLocker.getExitCode();
    m_shutdownDone = true;

    // Requests to the maker's services in progress (a result or metrics
    // upload, a certificate request, an update check or download) end now
    // rather than at their time-outs, and no new one starts.
    KavroHTTPClientSession::cancelAll();
    KavroTools::requestThreadsExit();
    if (!m_udpThreads.empty())
    {
        poco_information(logger(), "Waiting for UDP threads to exit.");
        for (const auto& thread : m_udpThreads)
            thread->wakeUp();
    }

    for (const auto& server : m_tcpServers)
        server->stop();
    for (const auto& server : m_httpServers)
        server->stop();

    if (m_tracerouteDispatcher)
    {
        // Waiting jobs are dropped and running traces stop at their next probe.
        m_tracerouteDispatcher->stop();
    }
    if (m_traceroutePool && m_traceroutePool->used() > 0)
    {
        m_tracerouteQueue.wakeUpAll();
        poco_information(logger(), "Waiting for traceroute threads to exit.");
        m_traceroutePool->stopAll();
        poco_information(logger(), "Traceroute threads have exited.");
    }
    // No series takes readings any more; readers waiting for one see the
    // shutdown within their poll.
    m_uploadStatsSampler.stop();
    // The collector takes the pool's lock; it must not queue behind the join.
    if (m_idleThreadCollector)
        m_idleThreadCollector->stop();
    // Connections blocked in a read would hold their worker until the socket
    // time-out; end them so that every pool thread can be joined.
    m_connectionTracker->shutdownAll();
    // Connections waiting for a next request end now; none is handed to a
    // worker any more.
    if (m_keepAliveLoop)
        m_keepAliveLoop->stop();
    if (m_connectionWorkers)
        m_connectionWorkers->stop();
    // The certificate loop sleeps for a day between maintenances and a
    // certificate request may wait minutes for its answer: end both.
    m_certificateManager.stop();
    // Let every running task end before the threads are stopped: the pool's
    // stop gives up on a thread after ten seconds and leaves it running, for
    // example a listener's dispatcher that began an idle wait just as its
    // server was stopped.
    if (m_workerPool)
    {
        m_workerPool->joinAll();
        m_workerPool->stopAll();
    }

    m_ipStatsManager.stop();
    m_connectionTracker->stop();
    m_metricsUploader.stop();
    if (m_updater)
        m_updater->stop();
    m_instLocker.stop();

    const int exitCode = m_instLocker.getExitCode();
    poco_debug_f1(logger(), "About to exit with code %?d", exitCode);
    return exitCode;
}
