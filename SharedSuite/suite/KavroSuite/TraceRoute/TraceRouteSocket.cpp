/*
 * Opens the UDP socket for one trace route, using the first IPv4 or IPv6 entry that a
 * ResolvedAddresses cursor yields, and records its family so callers can choose the IP option
 * level. The descriptor is -2 when no usable entry was found, and -1 with the saved errno when the
 * socket call failed. The destructor closes a positive descriptor through the same SocketApi that
 * opened it.
 */
#include "KavroSuite/TraceRoute/TraceRouteSocket.h"

#include <netinet/in.h>

#include <cerrno>

#include "KavroSuite/ILogger.h"

namespace Kavro {

TraceRouteSocket::TraceRouteSocket(boost::shared_ptr<ResolvedAddresses> addresses,
                                   boost::shared_ptr<Posix::SocketApi> socketApi)
    : m_addresses(addresses), m_socketApi(std::move(socketApi)) {
    // Without a socket table no socket is made, and the descriptor keeps its initial -2.
    if (m_socketApi) {
        openSocket(addresses);
    }
}

TraceRouteSocket::~TraceRouteSocket() {
    if (m_fd > 0 && m_socketApi) {
        m_socketApi->close(m_fd);
    }
}

void TraceRouteSocket::openSocket(boost::shared_ptr<ResolvedAddresses> addresses) {
    m_addresses = std::move(addresses);
    if (!m_addresses || !m_socketApi) {
        return;
    }
    // The walk starts at the cursor's current entry. Because the loop returns without calling
    // nextAddress, the cursor is left on the chosen entry.
    for (const addrinfo* entry = m_addresses->currentAddress(); entry != nullptr;
         entry = m_addresses->nextAddress()) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) {
            continue;
        }
        m_isV6 = entry->ai_family == AF_INET6;
        // Only the first usable entry is tried: a failed socket call ends the search and does not
        // move on to the next address.
        m_fd = m_socketApi->socket(entry->ai_family, SOCK_DGRAM, IPPROTO_UDP);
        if (m_fd < 0) {
            m_openErrno = errno;
            m_fd = -1;
        }
        return;
    }
    KAVRO_LOG_ERROR("Traceroute: No valid addresses found, can't initiate.");
    m_fd = -2;
}

int TraceRouteSocket::getProto() const { return m_isV6 ? IPPROTO_IPV6 : IPPROTO_IP; }

}  // namespace Kavro
