/*
 * Runs one traceroute and turns it into a published result. run() builds the engine under
 * m_engineMutex, gives it a proxy listener and blocks in beginSync() on the calling thread. While
 * the engine runs, it calls onBegin, onInterfaceInfo and onTraceHopCreated for each hop, then
 * onComplete or onError. Those calls collect the target IP, the interface and the hops, build the
 * JSON result and wrap it in a ResultBuilder envelope for the result listener. stop() may come
 * from another thread: it sets the stop flag and cancels the engine, and the mutex keeps it from
 * seeing the engine half built or already released.
 */
#include "traceroute/TracerouteRunner.h"

#include "app/KavroServer.h"
#include "app/KavroTools.h"
#include "app/LogText.h"
#include "traceroute/ResultBuilder.h"
#include "traceroute/TracerouteResultListener.h"

#include "KavroSuite/Posix/NameResolver.h"
#include "KavroSuite/Posix/SystemClock.h"
#include "KavroSuite/Posix/ThreadFactory.h"
#include "KavroSuite/SuiteClock.h"
#include "KavroSuite/TraceRoute/TraceRoute.h"

#include <Poco/JSON/Array.h>
#include <Poco/Message.h>

#include <boost/make_shared.hpp>

namespace
{
const char* const kNoAnswerAddress = "*";
const int kTimeoutErrorCode = 110;
} // namespace

// The engine owns this proxy through a shared pointer, and the proxy holds only a raw pointer back
// to the runner. The runner replaces the engine's listener with an empty one before it releases
// the engine, and again in its destructor, so the proxy's pointer is never used once the runner is
// gone.
class TracerouteRunner::TracerouteListenerProxy : public Kavro::ITraceListener
{
public:
    explicit TracerouteListenerProxy(TracerouteRunner* runner) : m_runner(runner) {}
    void onBegin(std::string host, std::string ip) override { m_runner->onBegin(host, ip); }
    void onInterfaceInfo(const Kavro::ISocket::InterfaceInfo& info) override { m_runner->onInterfaceInfo(info); }
    void onTraceHopCreated(Kavro::TraceHop& hop) override { m_runner->onTraceHopCreated(hop); }
    void onComplete(long elapsedMicros) override { m_runner->onComplete(elapsedMicros); }
    void onError(long elapsedMicros, const Kavro::Error& error) override { m_runner->onError(elapsedMicros, error); }

private:
    TracerouteRunner* m_runner;
};

TracerouteRunner::TracerouteRunner(const std::string& ip, const std::string& guid, const std::string& origination,
                                   const std::string& customConfig, TracerouteResultListener& listener)
    : m_resultListener(listener)
    , m_host(ip)
    , m_guid(guid)
    , m_origination(origination)
    , m_customConfig(customConfig)
{
}

TracerouteRunner::~TracerouteRunner()
{
    // If the engine is still held at this point, detaching the proxy under the lock keeps the
    // engine from calling into a runner that is being destroyed.
    std::lock_guard<std::mutex> guard(m_engineMutex);
    if (m_traceRoute)
        m_traceRoute->setListener(boost::shared_ptr<Kavro::ITraceListener>());
}

void TracerouteRunner::run()
{
    poco_debug_f2(logger(), "Starting traceroute to %s for guid %s", m_host, escapeForLog(m_guid));
    // Hops and status are reset on each run, so a result never carries hops from an earlier trace.
    m_hops.clear();
    m_status = 1;

    boost::shared_ptr<Kavro::TraceRoute> engine;
    {
        std::lock_guard<std::mutex> guard(m_engineMutex);
        // This check runs under the same lock that stop() takes. Either stop() ran first and
        // nothing is built, or the engine already exists when stop() runs and gets cancelled.
        if (stopped())
            return;
        auto resolver = boost::make_shared<Kavro::Posix::NameResolver>();
        auto clock = boost::make_shared<Kavro::SuiteClock>(Kavro::SuiteClockTypeMonotonic,
                                                           boost::make_shared<Kavro::Posix::SystemClock>());
        m_traceRoute = Kavro::TraceRoute::create(m_host, m_probeTimeoutMs, kProbesPerHop, resolver, clock,
                                                 boost::make_shared<Kavro::Posix::ThreadFactory>());
        m_traceRoute->setMaxTraceDuration(kMaxTraceDurationMs);
        m_traceRoute->setListener(boost::make_shared<TracerouteListenerProxy>(this));
        // The engine is copied out so that beginSync() runs without the lock held. stop() can then
        // take the lock and cancel a trace that is in progress.
        engine = m_traceRoute;
    }
    engine->beginSync();

    // Detaching and dropping the engine under the lock means a later stop() finds no engine and
    // only sets the flag.
    std::lock_guard<std::mutex> guard(m_engineMutex);
    m_traceRoute->setListener(boost::shared_ptr<Kavro::ITraceListener>());
    m_traceRoute.reset();
}

void TracerouteRunner::stop()
{
    std::lock_guard<std::mutex> guard(m_engineMutex);
    m_stopRequested = true;
    if (m_traceRoute)
        m_traceRoute->cancel();
}

bool TracerouteRunner::stopped() const
{
    // The job counts as stopped after its own stop() or after the process-wide thread exit.
    return m_stopRequested.load() || KavroTools::areThreadsExit();
}

void TracerouteRunner::onBegin(std::string, std::string ip)
{
    poco_debug_f2(logger(), "Traceroute beginning to ip %s for guid %s.", ip, escapeForLog(m_guid));
    m_ip = ip;
}

void TracerouteRunner::onInterfaceInfo(const Kavro::ISocket::InterfaceInfo& info)
{
    m_interfaceInfo = info;
}

void TracerouteRunner::onTraceHopCreated(Kavro::TraceHop& hop)
{
    // The level check keeps the hop text from being built when debug logging is off. The logged
    // index is m_hops.size() before the push, so it is zero-based. The first answer's rtt is
    // logged divided by 1000, so 12500 is shown as 12.5.
    if (logger().getLevel() >= Poco::Message::PRIO_DEBUG)
    {
        const bool answered = !hop.hosts.empty();
        poco_debug_f3(logger(), "traceroute hop %?d: %s => %f ms", m_hops.size(),
                      answered ? hop.hosts.front().ip : std::string("unknown"),
                      answered ? static_cast<double>(hop.hosts.front().rtt) / 1000.0 : 0.0);
    }
    m_hops.push_back(hop);
}

void TracerouteRunner::onComplete(long elapsedMicros)
{
    // A second completion is ignored, so a trace publishes at most once through this path.
    if (m_status == 2)
        return;
    m_status = 2;
    // The status is set to completed even for a stopped job, but nothing is published for it.
    if (stopped())
        return;
    poco_debug_f2(logger(), "Traceroute complete with %z hops in %?d \xCE\xBCs", m_hops.size(), elapsedMicros);
    publishResult(buildResultObject(elapsedMicros));
}

void TracerouteRunner::onError(long elapsedMicros, const Kavro::Error& error)
{
    poco_warning_f2(logger(), "Traceroute error: %?d => %s", error.code, error.message);
    // A job stopped for shutdown publishes nothing: the upload would hold up the exit.
    if (stopped())
        return;
    // The error result still carries the hops gathered so far, with errorCode and msg added to it.
    Poco::SharedPtr<Poco::JSON::Object> result = buildResultObject(elapsedMicros);
    result->set("errorCode", error.code);
    result->set("msg", error.message);
    publishResult(result);
}

Poco::SharedPtr<Poco::JSON::Object> TracerouteRunner::buildResultObject(long elapsedMicros) const
{
    Poco::JSON::Object::Ptr result = new Poco::JSON::Object;
    result->set("hostname", m_host);
    result->set("ip", m_ip);
    result->set("elapsed", static_cast<Poco::Int64>(elapsedMicros));

    Poco::JSON::Object::Ptr interface = new Poco::JSON::Object;
    interface->set("name", m_interfaceInfo.name);
    interface->set("macaddr", m_interfaceInfo.macaddr);
    interface->set("ip", m_interfaceInfo.ip);
    interface->set("isVpn", m_interfaceInfo.isVpn());
    result->set("interface", interface);

    Poco::JSON::Array::Ptr hops = new Poco::JSON::Array;
    for (const Kavro::TraceHop& hop : m_hops)
    {
        // Hops with no hosts are left out, so the ttl values in the array can have gaps. For
        // example, ttl 1, 2 and 3 with ttl 2 empty give entries for ttl 1 and 3 only.
        if (hop.hosts.empty())
            continue;
        Poco::JSON::Object::Ptr hopObject = new Poco::JSON::Object;
        hopObject->set("ttl", static_cast<Poco::UInt64>(hop.ttl));
        Poco::JSON::Array::Ptr pings = new Poco::JSON::Array;
        for (const Kavro::TraceHost& host : hop.hosts)
            pings->add(buildPingResultObject(host));
        hopObject->set("pings", pings);
        hops->add(hopObject);
    }
    result->set("hops", hops);
    return result;
}

Poco::SharedPtr<Poco::JSON::Object> TracerouteRunner::buildPingResultObject(const Kavro::TraceHost& host) const
{
    Poco::JSON::Object::Ptr ping = new Poco::JSON::Object;
    // An empty IP and the engine's own "no IP" marker are both reported as "*".
    const bool unknown = host.ip.empty() || host.ip == Kavro::TraceRoute::kDefaultNoIPFound;
    ping->set("ip", unknown ? std::string(kNoAnswerAddress) : host.ip);
    ping->set("time", static_cast<Poco::Int64>(host.rtt));
    ping->set("rttl", static_cast<Poco::Int16>(host.rttl));
    // An mtu of -1 means none was measured, and the "mtu" key is then left out.
    if (host.mtu != -1)
        ping->set("mtu", static_cast<int>(host.mtu));
    // No reply gets a fixed timeout object. Any state ordered at or after kStateReceiveError
    // carries the host's own error, and other states add no "error" key.
    if (host.state == Kavro::kStateNoReply)
        ping->set("error", createTimeoutErrorObject(host));
    else if (host.state >= Kavro::kStateReceiveError)
        ping->set("error", createErrorObject(host));
    return ping;
}

// The host is not read here: every timeout object has the same code, "timeout" as its message and
// kStateNoReply as its statusCode.
Poco::SharedPtr<Poco::JSON::Object> createTimeoutErrorObject(const Kavro::TraceHost&)
{
    Poco::JSON::Object::Ptr error = new Poco::JSON::Object;
    error->set("errorCode", kTimeoutErrorCode);
    error->set("message", "timeout");
    error->set("statusCode", static_cast<int>(Kavro::kStateNoReply));
    return error;
}

Poco::SharedPtr<Poco::JSON::Object> createErrorObject(const Kavro::TraceHost& host)
{
    Poco::JSON::Object::Ptr error = new Poco::JSON::Object;
    error->set("errorCode", host.error.code);
    error->set("message", host.error.message);
    error->set("statusCode", static_cast<int>(host.state));
    return error;
}

// The envelope gets the job's guid, origination and custom config. generatePayload() runs before
// the listener receives it, because the listener expects payload and checksum to be made already.
void TracerouteRunner::publishResult(Poco::SharedPtr<Poco::JSON::Object> result) const
{
    ResultBuilder builder(m_guid, m_origination, m_customConfig);
    builder.setField("traceroute", result);
    builder.generatePayload();
    m_resultListener.acceptTracerouteResult(builder);
    poco_trace_f2(logger(), "Traceroute data: %s\nChecksum: %s", builder.data(), builder.checksum());
}
