/*
 * Runs an unprivileged traceroute. create builds an engine that is always shared-owned. begin
 * hands a heap-held shared pointer to a factory thread whose function calls beginSync. beginSync
 * resolves the host and opens the socket, then probes TTL 1 up to the hop limit, several probes
 * per hop, through ping. Hops gather in m_hops and reach the listener one by one, and each run
 * ends with at most one onError or onComplete. Listener calls and the end of the run are
 * serialized by m_lock, while cancellation and the start and end times are atomics that other
 * threads may read.
 */
#include "KavroSuite/TraceRoute/TraceRoute.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <boost/make_shared.hpp>
#include <boost/random/uniform_int_distribution.hpp>

#include "KavroSuite/ILogger.h"
#include "KavroSuite/LockRef.h"
#include "KavroSuite/Posix/UDPSocket.h"

namespace Kavro {

const int TraceRoute::kDefaultMaxNumberOfHops = 31;
const int TraceRoute::kSocketTimeoutMillis = 200;
// The starting upper bound; the trace only lowers m_mtu as "too big" reports arrive.
const int TraceRoute::kInitialMTUBytes = 32767;
const int TraceRoute::kICMPPacketSizeBytes = 32;
const char* const TraceRoute::kDefaultNoIPFound = "0.0.0.0";
const int TraceRoute::kMaxMessageTooBigRepeats = 8;

namespace {

// One destination port from this range is drawn per trace and used by every probe.
const int kDestinationPortLow = 33433;
const int kDestinationPortHigh = 43433;
const uint16_t kInterfaceProbePort = 9;

// Adapts start to the thread entry signature; the argument is the heap shared pointer made by
// begin.
void* runTraceThread(void* argument) {
    return start(static_cast<boost::shared_ptr<TraceRoute>*>(argument));
}

}  // namespace

// The heap reference kept the engine alive during the run; deleting it may destroy the engine here
// if no other owner remains.
void* start(boost::shared_ptr<TraceRoute>* traceRoute) {
    (*traceRoute)->beginSync();
    delete traceRoute;
    return nullptr;
}

boost::shared_ptr<TraceRoute> TraceRoute::create(std::string host, int timeoutMs, int probesPerHop,
                                                 boost::shared_ptr<INameResolver> resolver,
                                                 boost::shared_ptr<SuiteClock> clock,
                                                 boost::shared_ptr<IThreadFactory> threadFactory) {
    // The real socket call table is the default; tests pass their own through the other overload.
    return create(std::move(host), timeoutMs, probesPerHop, std::move(resolver), std::move(clock),
                  std::move(threadFactory), boost::make_shared<Posix::SocketApi>());
}

boost::shared_ptr<TraceRoute> TraceRoute::create(std::string host, int timeoutMs, int probesPerHop,
                                                 boost::shared_ptr<INameResolver> resolver,
                                                 boost::shared_ptr<SuiteClock> clock,
                                                 boost::shared_ptr<IThreadFactory> threadFactory,
                                                 boost::shared_ptr<Posix::SocketApi> socketApi) {
    // The constructor is not public: shared ownership is the only way to hold an engine.
    return boost::shared_ptr<TraceRoute>(new TraceRoute(std::move(host), timeoutMs, probesPerHop,
                                                        std::move(resolver), std::move(clock),
                                                        std::move(threadFactory), std::move(socketApi)));
}

TraceRoute::TraceRoute(std::string host, int timeoutMs, int probesPerHop,
                       boost::shared_ptr<INameResolver> resolver, boost::shared_ptr<SuiteClock> clock,
                       boost::shared_ptr<IThreadFactory> threadFactory,
                       boost::shared_ptr<Posix::SocketApi> socketApi)
    : m_host(std::move(host)),
      m_timeoutMs(timeoutMs),
      m_probesPerHop(probesPerHop < 1 ? 1 : probesPerHop),
      m_resolver(std::move(resolver)),
      m_clock(std::move(clock)),
      m_threadFactory(std::move(threadFactory)),
      m_mtu(static_cast<uint16_t>(kInitialMTUBytes)),
      m_socketApi(std::move(socketApi)),
      m_rng(static_cast<uint32_t>(std::time(nullptr))) {
    // Without a thread factory there is no lock, and begin cannot start a thread.
    if (m_threadFactory) {
        m_lock = m_threadFactory->createLock();
    }
    // The RNG is seeded from the wall clock, so the identifier in [40000, 60000] differs between
    // runs started in different seconds.
    boost::random::uniform_int_distribution<int> identifiers(40000, 60000);
    m_icmpIdentifier = static_cast<uint16_t>(identifiers(m_rng));
    m_hops.reserve(kDefaultMaxNumberOfHops);
}

TraceRoute::~TraceRoute() = default;

void TraceRoute::begin() {
    // The copy keeps the engine alive while the thread runs even if the caller drops its pointer;
    // start frees it.
    auto* reference = new boost::shared_ptr<TraceRoute>(shared_from_this());
    boost::shared_ptr<IThread> thread =
        m_threadFactory ? m_threadFactory->createThread(&runTraceThread, reference)
                        : boost::shared_ptr<IThread>();
    // With no thread, nothing would free the reference, so it is deleted here and the trace never
    // runs.
    if (!thread) {
        delete reference;
    }
}

void TraceRoute::setListener(boost::shared_ptr<ITraceListener> listener) {
    LockRef guard(m_lock);
    m_listener = std::move(listener);
}

// Only sets the flag; beginSync checks it before each TTL and each probe, and openSocket checks it
// before resolving.
void TraceRoute::cancel() { m_cancelled.store(true); }

// Before a run both times are 0, giving 0. While it runs the result is measured against the clock.
// After the end, for example start 1,000 and end 4,500, it is 3,500 µs.
uint64_t TraceRoute::getElapsedTimeMicros() {
    const uint64_t startTime = m_startTime.load();
    const uint64_t endTime = m_endTime.load();
    if (startTime == 0 && endTime == 0) {
        return 0;
    }
    if (endTime != 0) {
        return endTime - startTime;
    }
    return m_clock->getElapsedMicroSeconds() - startTime;
}

// Checks cancellation, call table, resolution and socket creation in that order, and fails at the
// first one that does not hold.
OpResult<boost::shared_ptr<TraceRouteSocket>> TraceRoute::openSocket() {
    typedef OpResult<boost::shared_ptr<TraceRouteSocket>> Result;
    if (m_cancelled.load()) {
        return Result::failure(125, "Cancelled");
    }
    if (!m_socketApi) {
        return Result::failure(22, "Socket API implementation missing.");
    }
    boost::shared_ptr<ResolvedAddresses> addresses =
        m_resolver ? m_resolver->resolveHost(m_host) : boost::shared_ptr<ResolvedAddresses>();
    if (!addresses || addresses->currentAddress() == nullptr) {
        // Code -1 stands for a missing resolver, since there is then no last error to report.
        const int code = m_resolver ? m_resolver->getLastError().code : -1;
        return Result::failure(code, "Unable to resolve host " + m_host);
    }
    auto socket = boost::make_shared<TraceRouteSocket>(addresses, m_socketApi);
    // An fd of -2 from the socket marks an address family it cannot open, -1 a failed open with
    // its errno.
    if (socket->getFd() == -2) {
        return Result::failure(99, "IPv6 Not Supported");
    }
    if (socket->getFd() == -1) {
        return Result::failure(Error::fromErrno(socket->getOpenErrno()));
    }

    // onBegin and onInterfaceInfo are sent only once the socket is known to be usable.
    LockRef guard(m_lock);
    if (m_listener) {
        const OpResult<std::string> ip = addresses->currentIpAddress();
        m_listener->onBegin(m_host, ip.success ? ip.value : std::string());
        // Only used to learn the local interface towards the target: nothing is sent.
        Posix::UDPSocket probe(m_socketApi, addresses, kInterfaceProbePort);
        if (probe.open().success) {
            m_listener->onInterfaceInfo(probe.interfaceInfo());
        }
    }
    return Result::ok(socket);
}

void TraceRoute::beginSync() {
    // Holds the engine alive even if a listener drops the last outside reference during a
    // callback.
    const boost::shared_ptr<TraceRoute> self = shared_from_this();
    const OpResult<boost::shared_ptr<TraceRouteSocket>> opened = openSocket();
    if (!opened.success) {
        failWithError(opened.error);
        return;
    }
    const boost::shared_ptr<TraceRouteSocket> socket = opened.value;
    // The start time is set only after a successful open, so a failed open leaves both times at 0.
    m_startTime.store(m_clock->getElapsedMicroSeconds());
    // The cap is converted from milliseconds to microseconds: 5,000 ms after a start at 2,000,000
    // µs gives a deadline of 7,000,000 µs.
    const uint64_t deadline = m_startTime.load() + static_cast<uint64_t>(m_maxTraceDuration) * 1000;

    sockaddr_storage responder;
    std::memset(&responder, 0, sizeof(responder));
    // The buffer is sized once from the initial MTU. Later MTUs are only lower, and payloadSize
    // clamps to the buffer anyway.
    std::vector<char> buffer(m_mtu, 0);
    boost::random::uniform_int_distribution<int> ports(kDestinationPortLow, kDestinationPortHigh);
    const uint16_t port = static_cast<uint16_t>(ports(m_rng));
    const sockaddr_storage destination = socket->getIpAddresses()->currentSockAddrWithPort(port);

    boost::shared_ptr<Error> error;
    bool reached = false;
    // TTL runs from 1 to kDefaultMaxNumberOfHops (31) unless cancelled, the target answers, or an
    // error ends it.
    for (unsigned long ttl = 1; !m_cancelled.load() && ttl <= static_cast<unsigned long>(kDefaultMaxNumberOfHops);
         ++ttl) {
        // configureSocketOptions leaves errno from the failing socket option call for
        // failWithErrno.
        if (configureSocketOptions(socket, ttl) == -1) {
            failWithErrno();
            return;
        }
        TraceHop hop(ttl, static_cast<size_t>(m_probesPerHop));
        int tooBigRepeats = 0;
        for (int i = 0; i < m_probesPerHop; ++i) {
            if (m_cancelled.load()) {
                break;
            }
            // Recomputed for each probe because an answer may have lowered the MTU.
            const unsigned long size = payloadSize(socket->isV6(), buffer.size());
            const OpResult<TraceHost> probe = ping(socket, 0, buffer, size, destination, responder);
            // A send failure ends the run through failWithError; handleCompletion is not reached,
            // so the end time stays 0.
            if (!probe.success) {
                failWithError(probe.error);
                return;
            }
            TraceHost host = probe.value;
            if (host.state == kStateMessageTooBig && tooBigRepeats < kMaxMessageTooBigRepeats) {
                // Sent again with the lowered MTU; the oversized probe is not part of the hop.
                ++tooBigRepeats;
                --i;
            } else {
                if (host.state == kStateMessageTooBig) {
                    host.error = Error::fromErrno(EMSGSIZE);
                }
                // This checks a range of TraceHostState values, with both ends included. A host
                // whose state lies in it stops the trace after this hop, with its error as the
                // result.
                if (host.state >= kStateHostUnreachable && host.state <= kStateOtherError) {
                    error = boost::make_shared<Error>(host.error);
                }
                hop.hosts.push_back(host);
            }
            // Checked after each probe. Setting the cancel flag stops the remaining probes and
            // TTLs, and the completion reports a cancellation.
            if (m_maxTraceDuration != 0 && isPastDeadline(deadline)) {
                m_cancelled.store(true);
            }
        }
        m_hops.push_back(hop);
        // A hop cut short by cancellation is kept in m_hops but not reported to the listener.
        if (!m_cancelled.load()) {
            reportHop(m_hops.back());
        }
        // responder holds the answer to the last probe of the hop; an answer from the destination
        // address means the target was reached.
        if (compare_addresses(destination, responder) == 0) {
            reached = true;
            break;
        }
        // A loop is assumed when the last two hops' first hosts share a real IP and the newer one
        // has rttl 0 or the same rttl as before. At least three hops are needed first.
        if (m_hops.size() >= 3) {
            const TraceHop& current = m_hops[m_hops.size() - 1];
            const TraceHop& previous = m_hops[m_hops.size() - 2];
            if (!current.hosts.empty() && !previous.hosts.empty()) {
                const TraceHost& now = current.hosts.front();
                const TraceHost& before = previous.hosts.front();
                if (now.ip != kDefaultNoIPFound && now.ip == before.ip &&
                    (now.rttl == 0 || now.rttl == before.rttl)) {
                    error = boost::make_shared<Error>(40, "Network loop detected");
                }
            }
        }
        if (error) {
            break;
        }
    }
    handleCompletion(reached, error);
}

// Called only from the trace thread; the lock orders it against setListener.
void TraceRoute::reportHop(TraceHop& hop) {
    LockRef guard(m_lock);
    if (m_listener) {
        m_listener->onTraceHopCreated(hop);
    }
}

bool TraceRoute::isPastDeadline(uint64_t deadline) { return m_clock->getElapsedMicroSeconds() > deadline; }

// With an MTU of 1500 the payload is 1500 - 28 = 1472 bytes over IPv4 and 1500 - 48 = 1452 over
// IPv6. An MTU below the header size gives 0.
unsigned long TraceRoute::payloadSize(bool isV6, size_t bufferSize) const {
    const long headers = isV6 ? 48 : 28;
    long size = static_cast<long>(m_mtu) - headers;
    if (size < 0) {
        size = 0;
    }
    if (static_cast<size_t>(size) > bufferSize) {
        size = static_cast<long>(bufferSize);
    }
    return static_cast<unsigned long>(size);
}

void TraceRoute::handleCompletion(bool reached, boost::shared_ptr<Error> error) {
    LockRef guard(m_lock);
    // The end time is stored before the listener check, so getElapsedTimeMicros is final even when
    // nobody listens.
    m_endTime.store(m_clock->getElapsedMicroSeconds());
    if (!m_listener) {
        return;
    }
    const long elapsed = static_cast<long>(getElapsedTimeMicros());
    // A run that neither reached the target nor hit an error reports cancellation when the flag is
    // set, otherwise "not reached".
    if (!reached && !error) {
        error = m_cancelled.load()
                    ? boost::make_shared<Error>(125, "Traceroute was cancelled and did not complete.")
                    : boost::make_shared<Error>(110, "Traceroute did not reach its destination ip.");
    }
    if (error) {
        m_listener->onError(elapsed, *error);
    } else {
        m_listener->onComplete(elapsed);
    }
}

void TraceRoute::failWithError(const Error& error) {
    LockRef guard(m_lock);
    // Errors after a cancellation are not reported.
    if (!m_cancelled.load() && m_listener) {
        m_listener->onError(static_cast<long>(getElapsedTimeMicros()), error);
    }
}

void TraceRoute::failWithErrno() {
    // errno is read first so that later calls cannot overwrite it before it is copied.
    const int code = errno;
    failWithError(Error(code, Error::errnoText(code), kErrorTypeGeneral));
}

}  // namespace Kavro
