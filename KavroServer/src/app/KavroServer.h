#pragma once

#include "app/NetworkInterfaceEnumerator.h"
#include "app/PacketLossResult.h"
#include "app/PidFile.h"
#include "admission/ConnectionCapacity.h"
#include "admission/IpStatsManager.h"
#include "session/ClientSessionContext.h"
#include "metrics/MetricsUploader.h"
#include "netext/loop/KeepAliveLoop.h"
#include "tls/TLSCertificateManager.h"
#include "update/BinaryManager.h"
#include "update/InstanceLocker.h"
#include "update/KavroServerUpdater.h"

#include <Poco/AutoPtr.h>
#include <Poco/Event.h>
#include <Poco/ExpireLRUCache.h>
#include <Poco/Logger.h>
#include <Poco/Mutex.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/NotificationQueue.h>
#include <Poco/Random.h>
#include <Poco/SharedPtr.h>
#include <Poco/ThreadPool.h>
#include <Poco/UUID.h>
#include <Poco/Util/LayeredConfiguration.h>
#include <Poco/Util/ServerApplication.h>

#include <boost/regex.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class ConnectionTracker;
class CorsHeaderGenerator;
class IdleThreadCollector;
class ResultUploader;
class TracerouteDispatcher;
class UDPThread;

namespace Config
{
template <typename T>
class ValueProcessor;
}

// The application object: owns every long-lived component of the process
// and the state that all front ends report to. One instance per process,
// reached through KavroServer::instance().
class KavroServer : public Poco::Util::ServerApplication, public NetworkInterfaceEnumerator
{
public:
    // Byte counts of one direction: the running total and the total at the
    // last metrics report.
    struct BytesTransferred
    {
        std::atomic<uint64_t> total{0};
        uint64_t lastReported = 0;

        BytesTransferred() = default;
        BytesTransferred(const BytesTransferred& other);
        BytesTransferred& operator=(const BytesTransferred& other);
    };

    using SessionCache = Poco::ExpireLRUCache<std::string, ClientSessionContext>;

    static constexpr int EXIT_USER_AGENT_REGEX = 1;
    static constexpr int EXIT_SOFTWARE = Poco::Util::Application::EXIT_SOFTWARE; // 70
    static constexpr int EXIT_CONFIG = Poco::Util::Application::EXIT_CONFIG;     // 78

    KavroServer();
    ~KavroServer() override;

    KavroServer(const KavroServer&) = delete;
    KavroServer& operator=(const KavroServer&) = delete;

    static KavroServer& instance();

    // --- shared server state -------------------------------------------------
    Poco::Random& rng() { return m_random; }
    boost::shared_ptr<ConnectionTracker> getConnectionTracker() { return m_connectionTracker; }
    CorsHeaderGenerator* getCorsHeaderGenerator() { return m_corsHeaderGenerator.get(); }
    TLSCertificateManager& certificateManager() { return m_certificateManager; }
    IpStatsManager& getIpStatsManager() { return m_ipStatsManager; }
    // The room every connection the server holds takes until its socket is
    // closed (KavroServer.workerThreadPool.capacity).
    ConnectionCapacity& connectionCapacity() { return m_connectionCapacity; }
    // Where kept-alive HTTP connections wait for their next request; null
    // before the serving start.
    KeepAliveLoop* keepAliveLoop() { return m_keepAliveLoop.get(); }

    Poco::SharedPtr<ClientSessionContext> getClientSessionContext(const std::string& guid);

    void recordUniqueTest() { ++m_uniqueTests; }
    void recordUnidentifiedTest() { ++m_unidentifiedTests; }
    int getTotalUniqueTests() const { return m_uniqueTests.load(); }
    int getTotalUnidentifiedTests() const { return m_unidentifiedTests.load(); }

    void recordDownloadedBytes(const std::string& guid, uint64_t bytes);
    // clientAddress: the uploading client, whose share of the upload-statistics
    // series a new series counts against.
    void recordUploadedBytes(const std::string& guid, uint64_t bytes, const std::string& clientAddress = std::string());
    // The same for a transfer that already holds its session context (null
    // for an unidentified client): no cache lookup on the data path.
    void recordUploadedBytes(Poco::SharedPtr<ClientSessionContext> context, uint64_t bytes,
                             const std::string& clientAddress = std::string());
    void retrieveBytesTransferredMetrics(BytesTransferred& downloaded, BytesTransferred& uploaded);
    BytesTransferred getTotalDownloadedBytes() const { return m_downloadedBytes; }
    BytesTransferred getTotalUploadedBytes() const { return m_uploadedBytes; }

    // Opens a fresh record for the GUID and returns the opening's number
    // (0 for an empty GUID, which has no record).
    uint64_t createPacketLossResult(const std::string& guid);
    void incrementPacketsReceived(const std::string& guid, int sequence);
    PacketLossResult getPacketLossResult(const std::string& guid);
    // Clears the GUID's record when it is still the one that opening made:
    // a connection that ends late (a client that came back with the same
    // GUID on a new connection) does not clear the newer connection's record.
    void clearPacketLossResult(const std::string& guid, uint64_t opening);

    std::vector<std::string> getCapabilities() const;
    Poco::UUID getServerInstanceId();
    static std::string getUserAgent();
    static std::string getOsArchitecture();

    // Origination of the traceroute that test traffic (a first transfer) asks for.
    static const char* const TEST_TRAFFIC_ORIGINATION;
    bool tracerouteInitiate(const std::string& guid, const std::string& ip, const std::string& origination,
                            const std::string& customConfig, int* queueSize, int* executing);
    // Reads the traceroute settings and makes the result uploader and the dispatcher
    // (no thread is started). Part of the serving start.
    void prepareTraceroutes();

    std::map<std::string, int> retrieveShortStatsMap();
    std::string retrieveStats();
    void displayStats();
    std::string retrieveStatsAndUptime();
    void displayShortStats();

    void onServerUpdaterStateChangedEvent(const void* sender, KavroServerUpdater::ServerUpdateState& state);
    bool requestCounterpartGracefulExit(std::string reason);
    void upgrade();

    // --- client policy and payload -------------------------------------------
    std::vector<std::string> generateAllowedDomains();
    void generateCrossDomainPolicy(std::vector<std::string>& domains);
    bool isUserAgentAllowed(const std::string& userAgent);
    void generateDownloadData();

    // --- listeners -----------------------------------------------------------
    bool readPortsFromConfig(const std::string& key, std::set<unsigned>& ports) const;
    std::set<unsigned> readTcpPortsFromConfig() const;
    bool readIPsFromConfig();
    static std::vector<Poco::Net::IPAddress> getSystemIPs();
    // Both starts return false when the process must not serve: no TCP
    // listener at all, or UDP ports configured and not one of them opened.
    bool startTCPServers();
    bool startUDPServers();
    std::set<std::string> getListeningIPAddresses() const;
    std::set<int> getListeningPorts() const;
    void displayListeningServersPairs(const ServerPairs& pairs, const std::string& title) const;

    const ServerPairs& getTCPServersPairs() const override { return m_tcpPairs; }
    const ServerPairs& getHTTPServersPairs() const override { return m_httpPairs; }
    const ServerPairs& getUDPServersPairs() const override { return m_udpPairs; }
    const TCPServers& getTCPServers() const override { return m_tcpServers; }
    // A listener's open connections, and all it has accepted, with those
    // the keep-alive loop holds or handed to a worker (no listener thread
    // counts them).
    int openConnections(const Poco::Net::TCPServer& server) const;
    int acceptedConnections(const Poco::Net::TCPServer& server) const;

    // --- options and configuration -------------------------------------------
    std::string assignDefaultConfigValue(const std::string& key, const std::string& defaultValue,
                                         const Config::ValueProcessor<std::string>& processor, bool required);
    void assignDefaultConfig();

    // The worker pool; made on first use, so that a daemon makes its threads
    // after the fork and not in the parent that exits.
    Poco::ThreadPool& workerPool();

    bool isDevelopMode() const { return m_develop; }
    // The PID-file path given with "--pidfile" or "--parent-pidfile".
    const std::string& getPidFilePath() const { return m_pidFilePath; }

    // The cross-domain policy document, built once at initialisation.
    static std::string crossDomain;

protected:
    void initialize(Poco::Util::Application& self) override;
    void uninitialize() override;
    void defineOptions(Poco::Util::OptionSet& options) override;
    void handleOption(const std::string& name, const std::string& value) override;
    int main(const std::vector<std::string>& args) override;

private:
    void displayHelp();
    void loadConfiguration();
    void checkConfiguration();
    Poco::ThreadPool& traceroutePool();
    void printStatsSnapshot();
    void fixInstanceId();
    bool compileBlockedUserAgents();
    void blockTerminationSignals();
    int waitForTerminationRequest();
    int runManager();
    int serve();
    bool startServing();
    void configureWorkerPool();
    void startKeepAliveLoop();
    // One warning line when the kernel tells no peer's receive window.
    void noteKernelWithoutWindow();
    int maxConnectionSeconds() const;
    void raiseOpenFileLimit();
    int shutdown();
    std::vector<Poco::Net::IPAddress> addressesToListenOn() const;
    void recordPairs(ServerPairs& pairs, const Poco::Net::SocketAddress& listener);
    void erasePairsOfExcludedAddresses(ServerPairs& pairs);

    sigset_t m_signalSet;                                           // 1
    Poco::Mutex m_serverLock;                                       // 2 (recursive)
    BinaryManager m_binaryManager;                                  // 3
    std::optional<Poco::ThreadPool> m_workerPool;                   // 4
    std::once_flag m_workerPoolMade;
    // Before the session cache: recorders of cached sessions hold quota slots.
    UploadStatsQuota m_uploadStatsQuota;
    UploadStatsSampler m_uploadStatsSampler;
    std::unique_ptr<IdleThreadCollector> m_idleThreadCollector;
    boost::shared_ptr<Poco::UUID> m_instanceId;                     // 5
    std::string m_pidFilePath;                                      // 6
    bool m_help = false;                                            // 7
    bool m_version = false;
    bool m_stats = false;
    int m_processType = 0;                                          // 8: 0 manager, 1 ward
    ServerPairs m_tcpPairs;                                         // 9
    TCPServers m_tcpServers;                                        // 10
    ServerPairs m_httpPairs;                                        // 11
    TCPServers m_httpServers;                                       // 12
    ServerPairs m_udpPairs;                                         // 13
    std::vector<boost::shared_ptr<UDPThread>> m_udpThreads;         // 14
    // The record of each GUID, and the opening that made it.
    struct OpenedPacketLoss
    {
        PacketLossResult result;
        uint64_t opening = 0;
    };
    std::map<std::string, OpenedPacketLoss> m_packetLoss;           // 15
    uint64_t m_packetLossOpenings = 0;                              // guarded by m_serverLock
    std::vector<Poco::Net::IPAddress> m_listenAddresses;            // 16
    boost::shared_ptr<ConnectionTracker> m_connectionTracker;       // 17
    MetricsUploader m_metricsUploader;                              // 18
    Poco::Event m_upgradeEvent;                                     // 19
    Poco::SharedPtr<KavroServerUpdater> m_updater;                  // 20
    InstanceLocker m_instLocker;                                    // 21
    std::set<std::string> m_excludedAddresses;                      // 22
    std::unique_ptr<CorsHeaderGenerator> m_corsHeaderGenerator;     // 23
    bool m_develop = false;                                         // 24
    std::atomic<int> m_uniqueTests{0};                              // 25
    std::atomic<int> m_unidentifiedTests{0};
    BytesTransferred m_uploadedBytes;                               // 26
    BytesTransferred m_downloadedBytes;
    bool m_tracerouteEnabled = true;                                // 27
    std::unique_ptr<ResultUploader> m_resultUploader;               // 28
    std::optional<Poco::ThreadPool> m_traceroutePool;               // 29
    std::once_flag m_traceroutePoolMade;
    Poco::NotificationQueue m_tracerouteQueue;                      // 30
    boost::shared_ptr<TracerouteDispatcher> m_tracerouteDispatcher; // 31
    int m_tracerouteQueueLimit = 1000;
    int m_tracerouteProbeTimeoutMs = 1000;
    std::atomic<int> m_tracerouteQueueRefusals{0};
    SessionCache m_sessionContexts;                                 // 32
    std::string m_startDirectory;                                   // 33
    Poco::Random m_random;                                          // 34
    TLSCertificateManager m_certificateManager;                     // 35
    boost::regex m_blockedUserAgents;                               // 36
    IpStatsManager m_ipStatsManager;                                // 37
    ConnectionCapacity m_connectionCapacity;
    // After the tracker and the statistics: connections end with these.
    // The threads that serve what the loop hands over outlive the loop.
    std::unique_ptr<WorkerThreads> m_connectionWorkers;
    std::unique_ptr<KeepAliveLoop> m_keepAliveLoop;

    // The layer of the configuration file that was loaded (null without one).
    Poco::AutoPtr<Poco::Util::AbstractConfiguration> m_fileConfig;
    std::string m_fileConfigPath;

    PidFile m_pidFile;
    bool m_servingStarted = false;
    bool m_shutdownDone = false;
};

// The application logger, configuration and random generator of the running server.
Poco::Logger& logger();
Poco::Util::LayeredConfiguration& config();
Poco::Random& rng();

// The download payload: "DOWNLOAD " followed by random bytes 32..127,
// generated once at the serving start and only read afterwards.
extern const char* g_downloadBuffer;
extern const int64_t g_downloadBufferSize;
extern std::vector<std::string> g_BlockedUserAgents;
// Base address of the maker's API service, without a trailing slash.
extern std::string g_kavroApiUrl;
