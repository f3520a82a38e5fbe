#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/random/mersenne_twister.hpp>
#include <boost/shared_ptr.hpp>

#include "KavroSuite/Error.h"
#include "KavroSuite/ILock.h"
#include "KavroSuite/INameResolver.h"
#include "KavroSuite/IThreadFactory.h"
#include "KavroSuite/Posix/SocketApi.h"
#include "KavroSuite/SuiteClock.h"
#include "KavroSuite/TraceRoute/TraceRouteSocket.h"
#include "KavroSuite/TraceRoute/TraceTypes.h"

namespace Kavro {

// Traces the path to one host without privileges: UDP datagrams with a rising TTL (hop
// limit) to a random high port, answers read from the socket's error queue. Discovers the
// path MTU on the way and stops when the target answers, on an unreachable answer or a
// routing loop, after the last TTL, on cancellation or when the overall cap passes. Every
// socket call goes through the call table, so a test double can stand in for the network.
// Always owned through a shared pointer (see create).
class TraceRoute : public boost::enable_shared_from_this<TraceRoute> {
public:
    static const int kDefaultMaxNumberOfHops;
    static const int kSocketTimeoutMillis;
    static const int kInitialMTUBytes;
    static const int kICMPPacketSizeBytes;
    static const char* const kDefaultNoIPFound;
    // How often one TTL may be repeated for "message too big" before the probe is counted.
    static const int kMaxMessageTooBigRepeats;

    static boost::shared_ptr<TraceRoute> create(std::string host, int timeoutMs, int probesPerHop,
                                                boost::shared_ptr<INameResolver> resolver,
                                                boost::shared_ptr<SuiteClock> clock,
                                                boost::shared_ptr<IThreadFactory> threadFactory);
    // The same over a given call table.
    static boost::shared_ptr<TraceRoute> create(std::string host, int timeoutMs, int probesPerHop,
                                                boost::shared_ptr<INameResolver> resolver,
                                                boost::shared_ptr<SuiteClock> clock,
                                                boost::shared_ptr<IThreadFactory> threadFactory,
                                                boost::shared_ptr<Posix::SocketApi> socketApi);

    virtual ~TraceRoute();

    TraceRoute(const TraceRoute&) = delete;
    TraceRoute& operator=(const TraceRoute&) = delete;

    // Runs the trace on a thread of the thread factory.
    virtual void begin();
    // Runs the whole trace on the calling thread.
    virtual void beginSync();
    virtual void setListener(boost::shared_ptr<ITraceListener> listener);
    // The trace stops before its next probe.
    virtual void cancel();
    virtual uint64_t getElapsedTimeMicros();

    // Overall cap in milliseconds; 0 (the default) is none. Set before starting.
    long getMaxTraceDuration() const { return m_maxTraceDuration; }
    void setMaxTraceDuration(long ms) { m_maxTraceDuration = ms; }

    bool isCancelled() const { return m_cancelled.load(); }
    uint16_t getMtu() const { return m_mtu; }
    // Every hop probed, also one cut short. Read after the trace ended.
    const std::vector<TraceHop>& getHops() const { return m_hops; }

    // 0 when both addresses are equal (ports ignored), non-zero otherwise.
    static int compare_addresses(const sockaddr_storage& a, const sockaddr_storage& b);
    // State for an ICMP unreachable answer of the given type and code.
    static TraceHostState icmpUnreachableCause(unsigned char type, unsigned char code);

protected:
    TraceRoute(std::string host, int timeoutMs, int probesPerHop,
               boost::shared_ptr<INameResolver> resolver, boost::shared_ptr<SuiteClock> clock,
               boost::shared_ptr<IThreadFactory> threadFactory,
               boost::shared_ptr<Posix::SocketApi> socketApi);

    virtual int configureSocketOptions(boost::shared_ptr<TraceRouteSocket> socket, unsigned long ttl);
    virtual OpResult<TraceHost> ping(boost::shared_ptr<TraceRouteSocket> socket, int unused,
                                     std::vector<char>& buffer, unsigned long size,
                                     const sockaddr_storage& destination, sockaddr_storage& responder);
    virtual OpResult<long> sendPing(boost::shared_ptr<TraceRouteSocket> socket,
                                    std::vector<char>& buffer, unsigned long size,
                                    const sockaddr_storage& destination);
    // The state of the answer; receiveErrno is the errno of a failed wait or receive.
    virtual TraceHostState receivePing(boost::shared_ptr<TraceRouteSocket> socket, int unused,
                                       sockaddr_storage& responder, unsigned char& rttl,
                                       int& receiveErrno);
    virtual void failWithErrno();

    OpResult<boost::shared_ptr<TraceRouteSocket>> openSocket();
    void handleCompletion(bool reached, boost::shared_ptr<Error> error);
    void failWithError(const Error& error);
    OpResult<sockaddr_storage> processExtendedErrorResponse(msghdr& message, TraceHostState& state,
                                                            unsigned char& rttl, bool isV6);

private:
    // Reads and drops every queued socket error (late answers of earlier probes).
    void drainErrorQueue(const TraceRouteSocket& socket);
    // The payload for the current MTU, never negative and never past the buffer.
    unsigned long payloadSize(bool isV6, size_t bufferSize) const;
    // Accepts the MTU an ICMP "too big" report carries when it is plausible.
    void acceptReportedMtu(uint32_t reported, bool isV6);
    bool isPastDeadline(uint64_t deadline);
    void reportHop(TraceHop& hop);

    std::string m_host;
    int64_t m_timeoutMs;
    int m_probesPerHop;
    boost::shared_ptr<INameResolver> m_resolver;
    boost::shared_ptr<SuiteClock> m_clock;
    boost::shared_ptr<IThreadFactory> m_threadFactory;
    int64_t m_maxTraceDuration = 0;
    uint16_t m_icmpIdentifier = 0;
    uint16_t m_mtu;
    std::atomic<uint64_t> m_startTime{0};
    std::atomic<uint64_t> m_endTime{0};
    boost::shared_ptr<ITraceListener> m_listener;
    std::atomic<bool> m_cancelled{false};
    std::vector<TraceHop> m_hops;
    boost::shared_ptr<ILock> m_lock;
    bool m_mtuFixed = false;
    boost::shared_ptr<Posix::SocketApi> m_socketApi;
    boost::random::mt19937 m_rng;
};

// Thread function of begin(): runs the trace and frees the heap-held reference.
void* start(boost::shared_ptr<TraceRoute>* traceRoute);

}  // namespace Kavro
