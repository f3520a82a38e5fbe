#pragma once

#include <boost/shared_ptr.hpp>

#include "KavroSuite/Posix/SocketApi.h"
#include "KavroSuite/ResolvedAddresses.h"

namespace Kavro {

// The datagram socket that carries the probes of one trace. The descriptor is -2 while no
// usable address was found, -1 when the socket could not be made.
class TraceRouteSocket {
public:
    // Opens the socket at once when a call table is given.
    TraceRouteSocket(boost::shared_ptr<ResolvedAddresses> addresses,
                     boost::shared_ptr<Posix::SocketApi> socketApi);
    ~TraceRouteSocket();

    TraceRouteSocket(const TraceRouteSocket&) = delete;
    TraceRouteSocket& operator=(const TraceRouteSocket&) = delete;

    // Takes the first IPv4 or IPv6 entry from the cursor on and makes a UDP socket for it.
    void openSocket(boost::shared_ptr<ResolvedAddresses> addresses);

    int getFd() const { return m_fd; }
    // errno of a failed socket call (descriptor -1), 0 otherwise.
    int getOpenErrno() const { return m_openErrno; }
    bool isV6() const { return m_isV6; }
    // The level of the IP socket options: IPPROTO_IPV6 or IPPROTO_IP.
    int getProto() const;
    boost::shared_ptr<ResolvedAddresses> getIpAddresses() const { return m_addresses; }

private:
    int m_fd = -2;
    int m_openErrno = 0;
    bool m_isV6 = false;
    boost::shared_ptr<ResolvedAddresses> m_addresses;
    boost::shared_ptr<Posix::SocketApi> m_socketApi;
};

}  // namespace Kavro
