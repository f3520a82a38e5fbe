#pragma once

#include "KavroSuite/ISocket.h"
#include "KavroSuite/TraceRoute/TraceTypes.h"

#include <Poco/JSON/Object.h>
#include <Poco/SharedPtr.h>

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace Kavro
{
class TraceRoute;
}
class TracerouteResultListener;

// One traceroute job: runs the engine towards one host on the calling thread, collects
// the hops into the JSON result, wraps it in the result envelope and hands that to the
// result listener.
class TracerouteRunner : private Kavro::ITraceListener
{
public:
    static const int kDefaultProbeTimeoutMs = 1000;
    static const int kProbesPerHop = 3;
    static const long kMaxTraceDurationMs = 30000;

    TracerouteRunner(const std::string& ip, const std::string& guid, const std::string& origination,
                     const std::string& customConfig, TracerouteResultListener& listener);
    ~TracerouteRunner() override;

    TracerouteRunner(const TracerouteRunner&) = delete;
    TracerouteRunner& operator=(const TracerouteRunner&) = delete;

    // Runs the whole job and returns once the result was handed over (or the job was
    // stopped).
    void run();
    // 0 created, 1 running, 2 completed.
    int status() const { return m_status; }
    // Stops the job for shutdown: the trace ends before its next probe and nothing is
    // published. Callable from any thread.
    void stop();
    // How long one probe waits for its answer; set before run.
    void setProbeTimeoutMs(int ms) { m_probeTimeoutMs = ms; }

    Poco::SharedPtr<Poco::JSON::Object> buildResultObject(long elapsedMicros) const;
    Poco::SharedPtr<Poco::JSON::Object> buildPingResultObject(const Kavro::TraceHost& host) const;

    // The engine's calls, reached through the proxy.
    void onBegin(std::string host, std::string ip) override;
    void onInterfaceInfo(const Kavro::ISocket::InterfaceInfo& info) override;
    void onTraceHopCreated(Kavro::TraceHop& hop) override;
    void onComplete(long elapsedMicros) override;
    void onError(long elapsedMicros, const Kavro::Error& error) override;

private:
    // Forwards the engine's calls to its runner; owned by the engine, so the engine's
    // lifetime never decides the runner's.
    class TracerouteListenerProxy;

    void publishResult(Poco::SharedPtr<Poco::JSON::Object> result) const;
    bool stopped() const;

    TracerouteResultListener& m_resultListener;
    boost::shared_ptr<Kavro::TraceRoute> m_traceRoute;
    std::string m_host;
    std::string m_guid;
    std::string m_ip;
    std::string m_origination;
    std::string m_customConfig;
    int m_status = 0;
    std::vector<Kavro::TraceHop> m_hops;
    Kavro::ISocket::InterfaceInfo m_interfaceInfo;

    int m_probeTimeoutMs = kDefaultProbeTimeoutMs;
    std::mutex m_engineMutex; // guards m_traceRoute against stop() from another thread
    std::atomic<bool> m_stopRequested{false};
};

// Error objects of one probe's answer.
Poco::SharedPtr<Poco::JSON::Object> createTimeoutErrorObject(const Kavro::TraceHost& host);
Poco::SharedPtr<Poco::JSON::Object> createErrorObject(const Kavro::TraceHost& host);
