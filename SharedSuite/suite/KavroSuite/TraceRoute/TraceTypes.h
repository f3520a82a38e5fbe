#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "KavroSuite/Error.h"
#include "KavroSuite/ISocket.h"

namespace Kavro {

// Outcome of one probe.
enum TraceHostState : int32_t {
    kStateReply = 0,               // a datagram came back without an extended error
    kStateHopReply = 1,            // an ICMP error whose sender is known (time exceeded, port unreachable)
    kStateReceiveError = 2,        // waiting or receiving failed
    kStateNoReply = 3,             // nothing arrived within the probe time-out
    kStateMessageTooBig = 4,       // the probe was too large for the path
    kStateHostUnreachable = 5,
    kStateNetworkUnreachable = 6,
    kStatePortUnreachable = 7,
    kStateOtherError = 8,
};

// The result of one probe.
struct TraceHost {
    std::string ip;                              // numeric text of the responder, or "0.0.0.0"
    int64_t rtt = -1;                            // microseconds from the send to the end of the wait
    TraceHostState state = kStateReceiveError;
    Error error{0, std::string(), kErrorTypeGeneral};
    int32_t mtu = -1;                            // path MTU after the probe; -1 while it is fixed
    uint16_t rttl = 0xFFFF;                      // TTL / hop limit of the answer, 0 when it carried none
};

// One time-to-live step with its counted probes in probe order.
struct TraceHop {
    TraceHop(uint64_t ttl, size_t expectedProbes) : ttl(ttl) { hosts.reserve(expectedProbes); }

    uint64_t ttl;
    std::vector<TraceHost> hosts;
};

// Receives the progress of one trace. Every call is made with the engine's lock held.
class ITraceListener {
public:
    virtual ~ITraceListener() = default;
    virtual void onBegin(std::string host, std::string ip) = 0;
    virtual void onInterfaceInfo(const ISocket::InterfaceInfo& info) = 0;
    virtual void onTraceHopCreated(TraceHop& hop) = 0;
    virtual void onComplete(long elapsedMicros) = 0;
    virtual void onError(long elapsedMicros, const Error& error) = 0;
};

}  // namespace Kavro
