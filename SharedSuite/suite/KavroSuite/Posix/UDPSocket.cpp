/*
 * Opens a datagram socket for the resolved address under the cursor, binds it to a device if one
 * is configured, and stores that address with the port as the fixed destination. read and write
 * then go straight to recvfrom and sendto on the stored descriptor, clamp each count to
 * kMaxTransferLength, and turn EAGAIN into a zero-byte success when the caller asks for that.
 */
#include "KavroSuite/Posix/UDPSocket.h"

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "KavroSuite/ILogger.h"

namespace Kavro {
namespace Posix {

UDPSocket::UDPSocket(boost::shared_ptr<SocketApi> socketApi,
                     boost::shared_ptr<const ResolvedAddresses> addresses, uint16_t port)
    : Socket(std::move(socketApi), std::move(addresses), port, 0, -1, -1),
      m_destinationLength(sizeof(sockaddr_storage)) {
    // Stays zeroed until open copies in the real destination.
    std::memset(&m_destination, 0, sizeof(m_destination));
}

OpResult<int> UDPSocket::open() {
    if (isInitialized()) {
        return failOpen("Failed to open socket -- socket has already been initialized.");
    }
    // Uses the cursor's current entry, so moving the cursor elsewhere changes which address a
    // later open picks.
    const addrinfo* entry = m_addresses ? m_addresses->currentAddress() : nullptr;
    if (entry == nullptr) {
        KAVRO_LOG(LogLevelWarning, "Cannot open connection - no destination address.");
        return OpResult<int>::failure(-1, "No destination address provided");
    }

    m_fd = m_socketApi->socket(entry->ai_family, SOCK_DGRAM, IPPROTO_UDP);
    if (m_fd < 0) {
        // The error is taken from errno first, before any other call can overwrite it.
        const Error error = Error::fromErrno();
        m_fd = -1;
        KAVRO_LOG(LogLevelWarning, "Error opening UDP socket -- %s", error.message.c_str());
        return OpResult<int>::failure(error);
    }

    const OpResult<int> bound = bindToDevice();
    if (!bound.success) {
        bound.error.warn("Bind failed");
        // The bind failure is returned with its own error.
        return bound;
    }

    m_destination = m_addresses->currentSockAddrWithPort(m_port);
    // Uses ai_addrlen rather than the storage size, so sendto gets the exact length for the
    // family.
    m_destinationLength = entry->ai_addrlen;
    return OpResult<int>::ok(0);
}

// The unnamed last parameter means transfer flags are ignored; recvfrom always gets flags 0.
OpResult<long> UDPSocket::read(void* buffer, uint64_t length, bool eagainIsNoError, bool) {
    if (!isInitialized()) {
        const Error error(-1, "Cannot read from uninitialized socket.", kErrorTypeGeneral);
        KAVRO_LOG(LogLevelWarning, "%s", error.message.c_str());
        return OpResult<long>::failure(error);
    }
    // The sender's address is not kept or checked.
    sockaddr_storage source = m_destination;
    socklen_t sourceLength = m_destinationLength;
    // Larger counts are cut, so a request for 4294967296 bytes asks recvfrom for 2147483647; the
    // system truncates a datagram longer than the buffer.
    const int64_t received =
        m_socketApi->recvfrom(m_fd, buffer, std::min(length, kMaxTransferLength), 0,
                              reinterpret_cast<sockaddr*>(&source), &sourceLength);
    if (received >= 0) {
        return OpResult<long>::ok(static_cast<long>(received));
    }
    const Error error = Error::fromErrno();
    // A zero result here cannot be told apart from an empty datagram.
    if (error.code == EAGAIN && eagainIsNoError) {
        KAVRO_LOG(LogLevelWarning, "Received EAGAIN, not counting as error.");
        return OpResult<long>::ok(0);
    }
    KAVRO_LOG(LogLevelWarning, "recvfrom failed: %s", error.message.c_str());
    return OpResult<long>::failure(error);
}

OpResult<long> UDPSocket::write(const void* data, uint64_t length, bool eagainIsNoError, bool) {
    if (!isInitialized()) {
        const Error error(-1, "Cannot write to uninitialized socket.", kErrorTypeGeneral);
        KAVRO_LOG(LogLevelWarning, "%s", error.message.c_str());
        return OpResult<long>::failure(error);
    }
    // Every datagram goes to the destination stored by open, with the clamped count and flags 0.
    const int64_t sent =
        m_socketApi->sendto(m_fd, data, std::min(length, kMaxTransferLength), 0,
                            reinterpret_cast<const sockaddr*>(&m_destination), m_destinationLength);
    if (sent >= 0) {
        return OpResult<long>::ok(static_cast<long>(sent));
    }
    const Error error = Error::fromErrno();
    if (error.code == EAGAIN && eagainIsNoError) {
        KAVRO_LOG(LogLevelWarning, "Received EAGAIN, not counting as error.");
        return OpResult<long>::ok(0);
    }
    KAVRO_LOG(LogLevelWarning, "sendto failed: %s", error.message.c_str());
    return OpResult<long>::failure(error);
}

}  // namespace Posix
}  // namespace Kavro
