/*
 * Owns a getaddrinfo-style linked list and walks it with a cursor and an exhausted flag.
 * currentAddress reads the cursor, nextAddress advances it and latches exhaustion past the last
 * entry, and reset rewinds to the head. Helpers copy the current entry into a sockaddr_storage
 * with a port set or turn it into numeric host text, and logAllAddresses does a walk of its own
 * and rewinds afterwards.
 */
#include "KavroSuite/ResolvedAddresses.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "KavroSuite/ILogger.h"

namespace Kavro {

namespace {

// Returns a zero-filled address when the entry or its ai_addr is null; longer addresses are cut to
// the size of sockaddr_storage.
sockaddr_storage copyAddress(const addrinfo* entry) {
    sockaddr_storage address;
    std::memset(&address, 0, sizeof(address));
    if (entry != nullptr && entry->ai_addr != nullptr) {
        size_t length = entry->ai_addrlen;
        if (length > sizeof(address)) {
            length = sizeof(address);
        }
        std::memcpy(&address, entry->ai_addr, length);
    }
    return address;
}

}  // namespace

ResolvedAddresses::ResolvedAddresses(addrinfo* head)
    : ResolvedAddresses(head, [](addrinfo* list) { freeaddrinfo(list); }) {}

ResolvedAddresses::ResolvedAddresses(addrinfo* head, Release release)
    : m_head(head), m_current(head), m_exhausted(head == nullptr), m_release(std::move(release)) {}

ResolvedAddresses::~ResolvedAddresses() {
    // With no release function set, the list is not released.
    if (m_head != nullptr && m_release) {
        m_release(m_head);
    }
}

const addrinfo* ResolvedAddresses::currentAddress() const { return m_exhausted ? nullptr : m_current; }

const addrinfo* ResolvedAddresses::nextAddress() {
    // Exhaustion latches: once it is set, every call returns null until reset.
    if (m_exhausted) {
        return currentAddress();
    }
    // With two entries A and B and the cursor on A, the first call gives B, and the second sets
    // exhaustion and gives null.
    if (m_current == nullptr || m_current->ai_next == nullptr) {
        m_exhausted = true;
        m_current = nullptr;
        return nullptr;
    }
    m_current = m_current->ai_next;
    return m_current;
}

const addrinfo* ResolvedAddresses::reset() {
    m_current = m_head;
    m_exhausted = (m_head == nullptr);
    return m_head;
}

sockaddr_storage ResolvedAddresses::currentSockAddrWithPort(uint16_t port) const {
    const addrinfo* entry = currentAddress();
    sockaddr_storage address = copyAddress(entry);
    // The zero-filled address is returned as it is, after the error is logged.
    if (entry == nullptr) {
        KAVRO_LOG(LogLevelError, "No current address.");
        return address;
    }
    if (address.ss_family == AF_INET) {
        // htons puts the port in network byte order; the address bytes copied from the entry stay
        // as they were.
        reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(port);
    } else if (address.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(port);
    } else {
        KAVRO_LOG(LogLevelError, "Invalid family type.");
    }
    return address;
}

OpResult<std::string> ResolvedAddresses::currentIpAddress() const {
    const addrinfo* entry = currentAddress();
    if (entry == nullptr) {
        return OpResult<std::string>::failure(-1, "No address available");
    }
    return ipAddressForSockAddr(copyAddress(entry));
}

OpResult<std::string> ResolvedAddresses::ipAddressForSockAddr(const sockaddr_storage& address) {
    // Any family other than AF_INET gets the IPv6 length.
    const socklen_t length =
        address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    char host[INET6_ADDRSTRLEN + 1] = {0};
    const int rc = getnameinfo(reinterpret_cast<const sockaddr*>(&address), length, host,
                               sizeof(host), nullptr, 0, NI_NUMERICHOST);
    if (rc == 0) {
        return OpResult<std::string>::ok(std::string(host));
    }
    // EAI_SYSTEM means the cause is in errno; other codes carry their gai_strerror text.
    if (rc == EAI_SYSTEM) {
        return OpResult<std::string>::failure(Error::fromErrno());
    }
    return OpResult<std::string>::failure(rc, gai_strerror(rc));
}

void ResolvedAddresses::logAllAddresses() {
    int index = 1;
    // The walk starts wherever the cursor is and counts from 1; the reset afterwards leaves the
    // cursor at the head even if it started further on.
    while (currentAddress() != nullptr) {
        const OpResult<std::string> text = currentIpAddress();
        if (text.success) {
            KAVRO_LOG(LogLevelInfo, "Resolved address %d: %s", index, text.value.c_str());
        } else {
            KAVRO_LOG(LogLevelInfo, "Failed to convert resolved address #%d to a ip string: [%d] %s",
                      index, text.error.code, text.error.message.c_str());
        }
        ++index;
        nextAddress();
    }
    reset();
}

}  // namespace Kavro
