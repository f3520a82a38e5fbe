// One probe of the trace: socket options, send, wait, and the reading of the answer from
// the socket's error queue.
#include <time.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "KavroSuite/ILogger.h"
#include "KavroSuite/TraceRoute/TraceRoute.h"

namespace Kavro {

namespace {

const int kOptionOn = 1;
// The lengths of sockaddr_in and sockaddr_in6, used as the sendto address length for each family.
const socklen_t kIPv4AddressLength = 16;
const socklen_t kIPv6AddressLength = 28;
const size_t kNameBufferBytes = 128;
const size_t kControlBufferBytes = 512;
// Caps the drain loop so a queue that keeps refilling cannot hold the sender.
const int kMaxDrainedErrors = 64;
// The smallest MTUs IPv4 and IPv6 allow; lower reports are ignored.
const uint32_t kMinimumIPv4Mtu = 68;
const uint32_t kMinimumIPv6Mtu = 1280;

int setOption(Posix::SocketApi& api, int fd, int level, int name, const void* value, socklen_t length) {
    return api.setsockopt(fd, level, name, value, length);
}

int switchOn(Posix::SocketApi& api, int fd, int level, int name) {
    return setOption(api, fd, level, name, &kOptionOn, sizeof(kOptionOn));
}

}  // namespace

// For type 3, codes 0 to 3 index the table directly: 0 gives network, 1 host and 3 port
// unreachable, while 2 and every other type or code give kStateOtherError.
TraceHostState TraceRoute::icmpUnreachableCause(unsigned char type, unsigned char code) {
    static const TraceHostState kByCode[] = {kStateNetworkUnreachable, kStateHostUnreachable,
                                             kStateOtherError, kStatePortUnreachable};
    if (type == 3 && code <= 3) {
        return kByCode[code];
    }
    return kStateOtherError;
}

// Compares only the address bytes, so two answers from one host on different ports are equal.
// Mixed families give -1, and an unknown family is logged and gives 1.
int TraceRoute::compare_addresses(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) {
        return -1;
    }
    if (a.ss_family == AF_INET) {
        return std::memcmp(&reinterpret_cast<const sockaddr_in&>(a).sin_addr,
                           &reinterpret_cast<const sockaddr_in&>(b).sin_addr, sizeof(in_addr));
    }
    if (a.ss_family == AF_INET6) {
        return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(a).sin6_addr,
                           &reinterpret_cast<const sockaddr_in6&>(b).sin6_addr, sizeof(in6_addr));
    }
    KAVRO_LOG_ERROR("Invalid address family.");
    return 1;
}

// Returns -1 when a required option fails, otherwise the result of setting the TTL, so 0 means
// every required option took effect.
int TraceRoute::configureSocketOptions(boost::shared_ptr<TraceRouteSocket> socket, unsigned long ttl) {
    Posix::SocketApi& api = *m_socketApi;
    const int fd = socket->getFd();
    if (socket->isV6()) {
        // Error-queue delivery and hop-limit reporting are required on IPv6; without them answers
        // could not be read.
        if (switchOn(api, fd, IPPROTO_IPV6, IPV6_RECVERR) != 0 ||
            switchOn(api, fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT) != 0) {
            return -1;
        }
        // If don't-fragment cannot be set, the MTU is pinned to kICMPPacketSizeBytes. m_mtuFixed
        // then makes later MTU reports be ignored and leaves hosts without an MTU.
        if (switchOn(api, fd, IPPROTO_IPV6, IPV6_DONTFRAG) != 0) {
            m_mtu = static_cast<uint16_t>(kICMPPacketSizeBytes);
            m_mtuFixed = true;
        } else {
            const int mode = IPV6_PMTUDISC_DO;
            setOption(api, fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &mode, sizeof(mode));
        }
        // Its result is ignored, so the trace continues when path MTU reports are unavailable.
        switchOn(api, fd, IPPROTO_IPV6, IPV6_RECVPATHMTU);
    } else {
        const int mode = IP_PMTUDISC_DO;
        // On IPv4 the three options are all required: error queue, received TTL, and path MTU
        // discovery in "do" mode, which keeps the don't-fragment bit set.
        if (switchOn(api, fd, IPPROTO_IP, IP_RECVERR) != 0 || switchOn(api, fd, IPPROTO_IP, IP_RECVTTL) != 0 ||
            setOption(api, fd, IPPROTO_IP, IP_MTU_DISCOVER, &mode, sizeof(mode)) != 0) {
            return -1;
        }
    }
    timeval timeout;
    timeout.tv_sec = 0;
    // kSocketTimeoutMillis of 200 becomes 200,000 µs, below one second as tv_usec needs, and
    // bounds both send and receive.
    timeout.tv_usec = kSocketTimeoutMillis * 1000;
    if (setOption(api, fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0 ||
        setOption(api, fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) != 0) {
        return -1;
    }
    const int hops = static_cast<int>(ttl);
    // The TTL or hop limit is set last, at the protocol level the socket reports, which fits its
    // family.
    return setOption(api, fd, socket->getProto(), socket->isV6() ? IPV6_UNICAST_HOPS : IP_TTL, &hops,
                     sizeof(hops));
}

OpResult<long> TraceRoute::sendPing(boost::shared_ptr<TraceRouteSocket> socket, std::vector<char>& buffer,
                                    unsigned long size, const sockaddr_storage& destination) {
    const socklen_t length = destination.ss_family == AF_INET6 ? kIPv6AddressLength : kIPv4AddressLength;
    // The payload is clamped to the buffer, so a larger size cannot read past it.
    const int64_t sent = m_socketApi->sendto(socket->getFd(), buffer.data(), std::min<size_t>(size, buffer.size()),
                                             0, reinterpret_cast<const sockaddr*>(&destination), length);
    if (sent < 0) {
        return OpResult<long>::failure(Error::fromErrno());
    }
    return OpResult<long>::ok(static_cast<long>(sent));
}

void TraceRoute::drainErrorQueue(const TraceRouteSocket& socket) {
    char data[64];
    char control[kControlBufferBytes];
    // Each read is non-blocking on the error queue; the first failure, usually an empty queue,
    // ends the drain.
    for (int i = 0; i < kMaxDrainedErrors; ++i) {
        iovec vector = {data, sizeof(data)};
        msghdr message;
        std::memset(&message, 0, sizeof(message));
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        if (m_socketApi->recvmsg(socket.getFd(), &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
            return;
        }
    }
}

OpResult<TraceHost> TraceRoute::ping(boost::shared_ptr<TraceRouteSocket> socket, int, std::vector<char>& buffer,
                                     unsigned long size, const sockaddr_storage& destination,
                                     sockaddr_storage& responder) {
    OpResult<long> sent = sendPing(socket, buffer, size, destination);
    // EMSGSIZE is kept as it is: it means the probe is larger than the known MTU, and the receive
    // step below may still read the matching report.
    if (!sent.success && sent.error.code != EMSGSIZE) {
        // Most often the pending ICMP error of an earlier probe that answered late: it is
        // reported once by the next send. Drop the stale answers and try once more.
        drainErrorQueue(*socket);
        sent = sendPing(socket, buffer, size, destination);
    }
    if (!sent.success && sent.error.code != EMSGSIZE) {
        return OpResult<TraceHost>::failure(sent.error);
    }

    // The round trip is timed only around the wait and receive, not the send.
    const uint64_t t0 = m_clock->getElapsedMicroSeconds();
    unsigned char rttl = 0;
    int receiveErrno = 0;
    TraceHostState state = receivePing(socket, 0, responder, rttl, receiveErrno);
    const int64_t rtt = static_cast<int64_t>(m_clock->getElapsedMicroSeconds() - t0);

    TraceHost host;
    // The default failure stands for a responder that was left zeroed, such as after a timeout or
    // an unreachable answer; the host then shows kDefaultNoIPFound.
    OpResult<std::string> ip = OpResult<std::string>::failure(EAI_FAMILY, gai_strerror(EAI_FAMILY));
    if (responder.ss_family == AF_INET || responder.ss_family == AF_INET6) {
        ip = ResolvedAddresses::ipAddressForSockAddr(responder);
    }
    host.ip = ip.success ? ip.value : kDefaultNoIPFound;
    switch (state) {
    case kStateReply:
    case kStateHopReply:
        // An answer whose sender cannot be turned into text is counted as a receive error.
        if (!ip.success) {
            state = kStateReceiveError;
            host.error = ip.error;
        }
        break;
    case kStateReceiveError:
        host.ip = kDefaultNoIPFound;
        host.error = Error::fromErrno(receiveErrno);
        // A timed-out read is counted as no reply rather than an error, but keeps the errno text
        // in host.error.
        if (receiveErrno == EAGAIN || receiveErrno == ETIMEDOUT) {
            state = kStateNoReply;
        }
        break;
    case kStateHostUnreachable:
        host.error = Error::fromErrno(EHOSTUNREACH);
        break;
    case kStateNetworkUnreachable:
        host.error = Error::fromErrno(ENETUNREACH);
        break;
    case kStatePortUnreachable:
        host.error = Error(ENETUNREACH, "Port Unreachable", kErrorTypeGeneral);
        break;
    case kStateOtherError:
        host.error = Error(ENETUNREACH, "Network unreachable (unknown)", kErrorTypeGeneral);
        break;
    default:
        break;
    }
    host.rttl = rttl;
    host.rtt = rtt;
    host.state = state;
    if (!m_mtuFixed) {
        host.mtu = m_mtu;
    }
    // A failed EMSGSIZE send is still a result when the answer is "too big", so beginSync can
    // repeat the probe. Otherwise the send error is returned.
    if (sent.success || state == kStateMessageTooBig) {
        return OpResult<TraceHost>::ok(host);
    }
    return OpResult<TraceHost>::failure(sent.error);
}

TraceHostState TraceRoute::receivePing(boost::shared_ptr<TraceRouteSocket> socket, int,
                                       sockaddr_storage& responder, unsigned char& rttl, int& receiveErrno) {
    TraceHostState state = kStateNoReply;
    receiveErrno = 0;
    std::memset(&responder, 0, sizeof(responder));

    // Room for one full datagram plus the header allowance: an MTU of 1500 gives 1528 bytes on
    // IPv4.
    std::vector<char> data(static_cast<size_t>(m_mtu) + (socket->isV6() ? 48 : 28), 0);
    iovec vector = {data.data(), data.size()};
    char name[kNameBufferBytes];
    char control[kControlBufferBytes];
    std::memset(name, 0, sizeof(name));
    std::memset(control, 0, sizeof(control));
    msghdr message;
    std::memset(&message, 0, sizeof(message));
    message.msg_name = name;
    message.msg_namelen = sizeof(name);
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);

    pollfd descriptor;
    descriptor.fd = socket->getFd();
    descriptor.events = POLLIN | POLLERR;
    descriptor.revents = 0;
    // poll waits up to the per-probe timeout; 0 ready means no answer, and responder stays zeroed.
    const int ready = m_socketApi->poll(&descriptor, 1, static_cast<int>(m_timeoutMs));
    if (ready == -1) {
        receiveErrno = errno;
        return kStateReceiveError;
    }
    if (ready == 0) {
        return kStateNoReply;
    }
    // POLLERR means an ICMP report is queued, so it is read from the error queue; otherwise an
    // ordinary datagram from the target is read.
    const int flags = (descriptor.revents & POLLERR) ? MSG_ERRQUEUE : 0;
    if (m_socketApi->recvmsg(socket->getFd(), &message, flags) < 0) {
        receiveErrno = errno;
        return kStateReceiveError;
    }
    // On failure responder stays zeroed, so unreachable and "too big" answers never count as the
    // destination.
    const OpResult<sockaddr_storage> parsed = processExtendedErrorResponse(message, state, rttl, socket->isV6());
    if (parsed.success) {
        responder = parsed.value;
    }
    return state;
}

void TraceRoute::acceptReportedMtu(uint32_t reported, bool isV6) {
    const uint32_t minimum = isV6 ? kMinimumIPv6Mtu : kMinimumIPv4Mtu;
    // The MTU only shrinks. From 32767, a report of 1400 on IPv4 is taken, 40 is below 68 and
    // ignored, and a later 9000 exceeds 1400 and is ignored.
    if (m_mtuFixed || reported < minimum || reported > m_mtu) {
        KAVRO_LOG_DEBUG("Traceroute: ignoring reported MTU %u (current %u).", reported,
                        static_cast<unsigned>(m_mtu));
        return;
    }
    m_mtu = static_cast<uint16_t>(reported);
}

OpResult<sockaddr_storage> TraceRoute::processExtendedErrorResponse(msghdr& message, TraceHostState& state,
                                                                    unsigned char& rttl, bool isV6) {
    typedef OpResult<sockaddr_storage> Result;
    bool haveError = false;
    sock_extended_err extended;
    std::memset(&extended, 0, sizeof(extended));
    const unsigned char* offender = nullptr;
    size_t offenderBytes = 0;

    for (cmsghdr* entry = CMSG_FIRSTHDR(&message); entry != nullptr; entry = CMSG_NXTHDR(&message, entry)) {
        const unsigned char* payload = CMSG_DATA(entry);
        // A truncated entry gives 0 payload bytes rather than wrapping around.
        const size_t payloadBytes = entry->cmsg_len > CMSG_LEN(0) ? entry->cmsg_len - CMSG_LEN(0) : 0;
        const bool ipLevel = entry->cmsg_level == IPPROTO_IP;
        const bool ipv6Level = entry->cmsg_level == IPPROTO_IPV6;
        if ((ipLevel && entry->cmsg_type == IP_RECVERR) || (ipv6Level && entry->cmsg_type == IPV6_RECVERR)) {
            // A truncated error entry is skipped, so it cannot be read as an error.
            if (payloadBytes < sizeof(extended)) {
                continue;
            }
            std::memcpy(&extended, payload, sizeof(extended));
            haveError = true;
            // The kernel places the offender's address right after the extended error; its length
            // is kept so the copy below cannot overrun.
            offender = payload + sizeof(extended);
            offenderBytes = payloadBytes - sizeof(extended);
        } else if ((ipLevel && entry->cmsg_type == IP_TTL) || (ipv6Level && entry->cmsg_type == IPV6_HOPLIMIT)) {
            // The TTL usually arrives as an int, but a single byte is accepted as well.
            if (payloadBytes >= sizeof(int)) {
                int value = 0;
                std::memcpy(&value, payload, sizeof(value));
                rttl = static_cast<unsigned char>(value);
            } else if (payloadBytes > 0) {
                rttl = payload[0];
            }
        }
    }

    sockaddr_storage address;
    std::memset(&address, 0, sizeof(address));
    // Without an error entry the data came straight from the target, so its sender address from
    // msg_name is the responder.
    if (!haveError) {
        state = kStateReply;
        if (message.msg_name != nullptr) {
            std::memcpy(&address, message.msg_name,
                        std::min<size_t>(message.msg_namelen, sizeof(address)));
        }
        return Result::ok(address);
    }
    if (extended.ee_errno == EMSGSIZE) {
        // ee_info carries the MTU the router reported; acceptReportedMtu decides whether to use
        // it.
        acceptReportedMtu(extended.ee_info, isV6);
        state = kStateMessageTooBig;
        return Result::failure(42, std::string());
    }
    // Only ENETUNREACH is mapped to an unreachable cause. Any other errno keeps the caller's
    // state, which becomes kStateHopReply below when an ICMP offender address is present.
    if (extended.ee_errno == ENETUNREACH) {
        state = icmpUnreachableCause(extended.ee_type, extended.ee_code);
    }
    size_t addressBytes = 0;
    // Only ICMP and ICMPv6 origins carry an offender address; other origins leave the address
    // empty.
    if (extended.ee_origin == SO_EE_ORIGIN_ICMP) {
        addressBytes = sizeof(sockaddr_in);
    } else if (extended.ee_origin == SO_EE_ORIGIN_ICMP6) {
        addressBytes = sizeof(sockaddr_in6);
    }
    if (addressBytes != 0 && offenderBytes >= addressBytes) {
        std::memcpy(&address, offender, addressBytes);
        if (state == kStateNoReply) {
            state = kStateHopReply;
        }
    }
    // Only replies return an address; other states return a zeroed address and a failure.
    if (state == kStateReply || state == kStateHopReply) {
        return Result::ok(address);
    }
    std::memset(&address, 0, sizeof(address));
    return Result::failure(42, std::string());
}

}  // namespace Kavro
