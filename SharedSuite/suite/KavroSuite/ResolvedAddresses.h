#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>

#include "KavroSuite/Error.h"

namespace Kavro {

// The addresses a host name resolved to: owns the getaddrinfo list and keeps a cursor over
// it. The cursor is not guarded: one thread at a time.
class ResolvedAddresses {
public:
    typedef std::function<void(addrinfo*)> Release;

    // Takes ownership of the list (freed with freeaddrinfo); the cursor starts at the head.
    explicit ResolvedAddresses(addrinfo* head);
    // Takes ownership of a list that is released by the given function instead.
    ResolvedAddresses(addrinfo* head, Release release);
    virtual ~ResolvedAddresses();

    ResolvedAddresses(const ResolvedAddresses&) = delete;
    ResolvedAddresses& operator=(const ResolvedAddresses&) = delete;

    // The current entry, or null.
    virtual const addrinfo* currentAddress() const;
    // A zero-filled address holding the current entry's address and, for IPv4 and IPv6,
    // the port in network byte order.
    virtual sockaddr_storage currentSockAddrWithPort(uint16_t port) const;
    // Numeric text of the current entry.
    virtual OpResult<std::string> currentIpAddress() const;
    // Moves to the next entry and returns it; null (and exhausted) past the last one.
    virtual const addrinfo* nextAddress();
    // Back to the head; returns it.
    virtual const addrinfo* reset();

    // Numeric text of a socket address (NI_NUMERICHOST).
    static OpResult<std::string> ipAddressForSockAddr(const sockaddr_storage& address);

    // Logs every address from the cursor on at info level, then resets the cursor.
    void logAllAddresses();

private:
    addrinfo* m_head;
    addrinfo* m_current;
    bool m_exhausted;
    Release m_release;
};

}  // namespace Kavro
