/*
 * Implements a TCP client socket over a SocketApi table of system calls, and a wrapper for an
 * already connected descriptor. open() creates a descriptor for the current resolved address,
 * binds it to a configured interface or address, and sets options. It then connects in
 * non-blocking mode with a wait bounded by poll and returns to blocking mode with send and receive
 * timeouts. read() and write() turn the transfer flags into recv and send flags. The atomic
 * connected and closed flags are shared with close(), which only shuts the connection down; the
 * destructor closes the descriptor.
 */
#include "KavroSuite/Posix/Socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <boost/format.hpp>

#include "KavroSuite/ILogger.h"

namespace Kavro {
namespace Posix {

namespace {

socklen_t lengthForFamily(int family) {
    return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// Numeric text of an address through the table; empty on failure (the status in rc).
std::string numericHost(SocketApi& api, const sockaddr* address, int& rc) {
    // getnameinfo with NI_NUMERICHOST writes the address digits, never a looked-up name.
    char host[INET6_ADDRSTRLEN + 1] = {0};
    rc = api.getnameinfo(address, lengthForFamily(address->sa_family), host, sizeof(host), nullptr, 0,
                         NI_NUMERICHOST);
    return rc == 0 ? std::string(host) : std::string();
}

}  // namespace

Socket::Socket(boost::shared_ptr<SocketApi> socketApi,
               boost::shared_ptr<const ResolvedAddresses> addresses, uint16_t port,
               uint8_t timeoutSeconds, int sendBufferSize, int receiveBufferSize)
    : m_socketApi(std::move(socketApi)),
      m_addresses(std::move(addresses)),
      m_port(port),
      m_fd(-1),
      m_timeoutSeconds(timeoutSeconds),
      m_sendBufferSize(sendBufferSize),
      m_receiveBufferSize(receiveBufferSize),
      m_connected(false),
      m_closed(false),
      m_emulatedKernel(false) {}

// Wraps a descriptor that is already connected. No addresses or port are kept, so getHost() is
// empty and connect() fails. The buffer sizes of -1 make setBufferSize leave the kernel defaults.
Socket::Socket(boost::shared_ptr<SocketApi> socketApi, int descriptor)
    : m_socketApi(std::move(socketApi)),
      m_port(0),
      m_fd(descriptor),
      m_timeoutSeconds(0),
      m_sendBufferSize(-1),
      m_receiveBufferSize(-1),
      m_connected(true),
      m_closed(false),
      m_emulatedKernel(false) {
    // Whatever mode the descriptor had, it is switched to blocking. A failure is only logged by
    // setBlockingMode, and the socket is used anyway.
    setBlockingMode(true);
}

Socket::~Socket() {
    // The qualified call runs this class's close, which shuts down a still-connected socket. The
    // descriptor is then closed whenever one was created, even after an open() that failed part
    // way.
    Socket::close();
    if (isInitialized()) {
        m_socketApi->close(m_fd);
        m_fd = -1;
    }
    m_addresses.reset();
    m_socketApi.reset();
}

std::string Socket::getHost() const {
    if (!m_addresses) {
        return std::string();
    }
    const OpResult<std::string> host = m_addresses->currentIpAddress();
    // Empty when there are no addresses or the current address cannot be given as text.
    return host.success ? host.value : std::string();
}

uint16_t Socket::getPort() const { return m_port; }

int Socket::getfd() const { return m_fd; }

bool Socket::isInitialized() const { return m_fd >= 0; }

// Connected means a descriptor exists, a connect succeeded or the descriptor was adopted, and
// close() has not run.
bool Socket::isConnected() const { return isInitialized() && m_connected.load() && !m_closed.load(); }

void Socket::close() {
    // Does nothing unless connected, so a repeated call, or a call on a socket that never
    // connected, changes no state.
    if (!isConnected()) {
        return;
    }
    m_connected.store(false);
    // shutdown ends both directions but keeps the descriptor open, so its number cannot be reused
    // while other threads may still hold it. The destructor closes it.
    m_socketApi->shutdown(m_fd, SHUT_RDWR);
    m_closed.store(true);
}

// A timeout of 0 means 3 seconds. The result bounds the connect wait and each blocking recv and
// send.
int Socket::effectiveTimeoutSeconds() const { return m_timeoutSeconds == 0 ? 3 : m_timeoutSeconds; }

int Socket::setBufferSize(int descriptor, int option, int size) {
    // Other options and negative sizes are skipped with result 0, which callers treat as success,
    // so a negative size leaves the kernel default.
    if ((option != SO_SNDBUF && option != SO_RCVBUF) || size < 0) {
        return 0;
    }
    KAVRO_LOG(LogLevelInfo, "Setting %s buffer size to %d", option == SO_RCVBUF ? "receive" : "send",
              size);
    const int32_t value = size;
    return m_socketApi->setsockopt(descriptor, SOL_SOCKET, option, &value, sizeof(value));
}

bool Socket::setBlockingMode(bool blocking) {
    // On failure errno is left as fcntl set it (the caller reports it), whatever the
    // logger does meanwhile.
    const int flags = m_socketApi->fcntl(m_fd, F_GETFL, 0);
    if (flags < 0) {
        const int failure = errno;
        KAVRO_LOG(LogLevelWarning, "Error m_socketApi->fcntl(..., F_GETFL) (%s)",
                  Error::errnoText(failure).c_str());
        errno = failure;
        return false;
    }
    // Only O_NONBLOCK changes; the other file status flags are written back as they were read.
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (m_socketApi->fcntl(m_fd, F_SETFL, wanted) < 0) {
        const int failure = errno;
        KAVRO_LOG(LogLevelWarning, "Error m_socketApi->fcntl(..., F_SETFL) (%s)",
                  Error::errnoText(failure).c_str());
        errno = failure;
        return false;
    }
    return true;
}

OpResult<int> Socket::bindToAddress(const std::string& address) {
    // Any colon marks an IPv6 address, otherwise IPv4 is assumed. Port 0 lets the kernel choose
    // the local port.
    if (address.find(':') != std::string::npos) {
        sockaddr_in6 local;
        std::memset(&local, 0, sizeof(local));
        local.sin6_family = AF_INET6;
        local.sin6_port = 0;
        const int parsed = inet_pton(AF_INET6, address.c_str(), &local.sin6_addr);
        if (parsed != 1) {
            // 0 means the text does not parse and leaves errno untouched.
            return OpResult<int>::failure(Error::fromErrno(parsed == 0 ? EINVAL : errno));
        }
        if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
            return OpResult<int>::failure(Error::fromErrno());
        }
        return OpResult<int>::ok(0);
    }
    sockaddr_in local;
    std::memset(&local, 0, sizeof(local));
    local.sin_family = AF_INET;
    local.sin_port = 0;
    const int parsed = inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    if (parsed != 1) {
        // inet_pton returns -1 only for an unsupported family, with errno set.
        return OpResult<int>::failure(Error::fromErrno(parsed == 0 ? EINVAL : errno));
    }
    if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        return OpResult<int>::failure(Error::fromErrno());
    }
    return OpResult<int>::ok(0);
}

OpResult<int> Socket::bindToDevice() {
    if (m_binding.type == Config::Binding::None || m_binding.value.empty()) {
        return OpResult<int>::ok(0);
    }
    // Every binding type other than Interface holds the local address text itself, IPv4 or IPv6.
    if (m_binding.type != Config::Binding::Interface) {
        return bindToAddress(m_binding.value);
    }

    const std::string& name = m_binding.value;
    if (m_socketApi->setsockopt(m_fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(),
                                static_cast<socklen_t>(name.size())) == 0) {
        return OpResult<int>::ok(0);
    }
    // Binding to the device needs a privilege: bind to the interface's IPv4 address instead.
    const int bindErrno = errno;
    // ifr_name holds at most IFNAMSIZ bytes including the terminator, so a longer name cannot be
    // looked up; the SO_BINDTODEVICE error is returned instead.
    if (name.size() >= IFNAMSIZ) {
        return OpResult<int>::failure(Error::fromErrno(bindErrno));
    }
    // The address query needs a socket to issue the ioctl on. A temporary IPv4 datagram socket
    // serves, and it is closed on every path below.
    const int probe = m_socketApi->socket(AF_INET, SOCK_DGRAM, 0);
    if (probe < 0) {
        return OpResult<int>::failure(Error::fromErrno());
    }
    ifreq request;
    std::memset(&request, 0, sizeof(request));
    std::memcpy(request.ifr_name, name.c_str(), name.size());
    request.ifr_addr.sa_family = AF_INET;
    if (m_socketApi->ioctl(probe, SIOCGIFADDR, &request) < 0) {
        const Error error = Error::fromErrno();
        m_socketApi->close(probe);
        return OpResult<int>::failure(error);
    }
    char text[16] = {0};
    const sockaddr_in* interfaceAddress = reinterpret_cast<const sockaddr_in*>(&request.ifr_addr);
    if (inet_ntop(AF_INET, &interfaceAddress->sin_addr, text, sizeof(text)) == nullptr) {
        const Error error = Error::fromErrno();
        m_socketApi->close(probe);
        return OpResult<int>::failure(error);
    }
    m_socketApi->close(probe);
    // Only the IPv4 address that the ioctl reports is used, bound with port 0.
    return bindToAddress(text);
}

void Socket::markConnected() {
    m_connected.store(true);
    struct utsname system;
    std::memset(&system, 0, sizeof(system));
    // A kernel release string containing "Microsoft" marks the emulated kernel; read() then leaves
    // out MSG_TRUNC.
    if (uname(&system) == 0 && std::strstr(system.release, "Microsoft") != nullptr) {
        m_emulatedKernel = true;
    }
}

OpResult<int> Socket::waitForConnect() {
    // poll, not select: the descriptor may lie above FD_SETSIZE (the server raises its
    // open-file limit).
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so a poll retried after EINTR waits only for the time left. With
    // a 3 second timeout and a signal at 1.2 seconds, the second poll waits about 1800 ms.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(effectiveTimeoutSeconds());
    int rc = 0;
    pollfd entry;
    for (;;) {
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        entry.fd = m_fd;
        entry.events = POLLOUT;
        entry.revents = 0;
        // A deadline already passed gives poll a timeout of 0, which checks once without waiting.
        rc = m_socketApi->poll(&entry, 1, static_cast<int>(std::max<int64_t>(0, remaining)));
        if (rc < 0 && errno == EINTR) {
            continue;
        }
        break;
    }
    if (rc < 0) {
        const Error error = Error::fromErrno();
        KAVRO_LOG(LogLevelWarning, "Error connecting: %d - %s", error.code, error.message.c_str());
        return OpResult<int>::failure(error);
    }
    if (rc == 0) {
        KAVRO_LOG(LogLevelWarning, "Timeout occurred in connect.");
        return OpResult<int>::failure(ETIMEDOUT, "Timeout occurred in connect.");
    }
    int pending = 0;
    socklen_t pendingLength = sizeof(pending);
    // Being writable after a non-blocking connect only means the attempt ended. SO_ERROR holds the
    // outcome: 0 on success, otherwise the errno of the failure.
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &pending, &pendingLength) < 0) {
        const Error error = Error::fromErrno();
        KAVRO_LOG(LogLevelWarning, "Error in getsockopt() %d - %s", error.code, error.message.c_str());
        return OpResult<int>::failure(error);
    }
    if (pending != 0) {
        const Error error = Error::fromErrno(pending);
        KAVRO_LOG(LogLevelWarning, "Error in connection: %d - %s", error.code, error.message.c_str());
        return OpResult<int>::failure(error);
    }
    markConnected();
    return OpResult<int>::ok(0);
}

OpResult<int> Socket::connect() {
    const addrinfo* entry = m_addresses ? m_addresses->currentAddress() : nullptr;
    if (entry == nullptr) {
        return OpResult<int>::failure(-1, "No destination address provided");
    }
    // The sockaddr comes with the port filled in, while its length is taken from the resolved
    // entry.
    const sockaddr_storage destination = m_addresses->currentSockAddrWithPort(m_port);
    const int rc =
        m_socketApi->connect(m_fd, reinterpret_cast<const sockaddr*>(&destination), entry->ai_addrlen);
    if (rc == 0) {
        markConnected();
        return OpResult<int>::ok(0);
    }
    const int connectErrno = errno;
    // EINPROGRESS is the normal result of a non-blocking connect. It and an unset errno go on to
    // the poll wait; any other error fails at once.
    if (connectErrno != 0 && connectErrno != EINPROGRESS) {
        const Error error = Error::fromErrno(connectErrno);
        error.warn("Connect failed");
        return OpResult<int>::failure(error);
    }
    return waitForConnect();
}

OpResult<int> Socket::failOpen(const std::string& message) {
    KAVRO_LOG(LogLevelWarning, "%s", message.c_str());
    return OpResult<int>::failure(-1, message);
}

OpResult<int> Socket::open() {
    if (isInitialized()) {
        return failOpen("Failed to open socket -- socket has already been initialized.");
    }
    // The family of the current resolved address decides between an IPv4 and an IPv6 socket.
    const addrinfo* entry = m_addresses ? m_addresses->currentAddress() : nullptr;
    if (entry == nullptr) {
        KAVRO_LOG(LogLevelWarning, "Cannot open connection - no destination address.");
        return OpResult<int>::failure(-1, "No destination address provided");
    }

    // From here on m_fd stays set when a later step fails, so a second open() on this object is
    // refused as already initialised.
    m_fd = m_socketApi->socket(entry->ai_family, SOCK_STREAM, IPPROTO_TCP);
    if (m_fd < 0) {
        const Error error = Error::fromErrno();
        m_fd = -1;
        return OpResult<int>::failure(error);
    }

    const OpResult<int> bound = bindToDevice();
    if (!bound.success) {
        bound.error.warn("Bind failed");
        return bound;
    }

    const int reuse = 1;
    if (m_socketApi->setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) == -1) {
        return OpResult<int>::failure(Error::fromErrno());
    }

    // A failure to disable Nagle's algorithm is only logged, like a failed buffer size, and the
    // open goes on.
    if ((m_transferFlags & kTransferNoDelay) != 0) {
        const int noDelay = 1;
        if (m_socketApi->setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay)) != 0) {
            const std::string text = Error::errnoText(errno);
            KAVRO_LOG(LogLevelWarning, "Error setting TCP NODELAY (%s)", text.c_str());
        }
    }

    if (setBufferSize(m_fd, SO_RCVBUF, m_receiveBufferSize) == -1) {
        const std::string text = Error::errnoText(errno);
        KAVRO_LOG(LogLevelWarning, "Error setting receive buffer size (%s)", text.c_str());
    }
    if (setBufferSize(m_fd, SO_SNDBUF, m_sendBufferSize) == -1) {
        const std::string text = Error::errnoText(errno);
        KAVRO_LOG(LogLevelWarning, "Error setting send buffer size (%s)", text.c_str());
    }

    // The socket is non-blocking only for the connect, so poll can bound the wait. Afterwards it
    // is blocking again, with send and receive bounded by the timeouts set below.
    if (!setBlockingMode(false)) {
        return OpResult<int>::failure(Error::fromErrno());
    }
    const OpResult<int> connected = connect();
    if (!connected.success) {
        return connected;
    }
    if (!setBlockingMode(true)) {
        return OpResult<int>::failure(Error::fromErrno());
    }

    // Both timeouts use the same effective value as the connect wait. A blocking recv or send that
    // runs out fails with EAGAIN, which read() and write() can report as zero bytes.
    timeval timeout;
    timeout.tv_sec = effectiveTimeoutSeconds();
    timeout.tv_usec = 0;
    if (m_socketApi->setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0) {
        const Error error = Error::fromErrno();
        KAVRO_LOG(LogLevelWarning, "setsockopt rcvtimeo failed (%s)", error.message.c_str());
        return OpResult<int>::failure(error);
    }
    if (m_socketApi->setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)) != 0) {
        const Error error = Error::fromErrno();
        KAVRO_LOG(LogLevelWarning, "setsockopt sndtimeo failed (%s)", error.message.c_str());
        return OpResult<int>::failure(error);
    }
    return OpResult<int>::ok(0);
}

OpResult<long> Socket::read(void* buffer, uint64_t length, bool eagainIsNoError, bool useTransferFlags) {
    // A read after close() fails without logging; only a socket that never connected is logged.
    if (!isConnected()) {
        const Error error(-1, "Cannot read from uninitialized socket.", kErrorTypeGeneral);
        if (!m_closed.load()) {
            KAVRO_LOG(LogLevelWarning, "%s", error.message.c_str());
        }
        return OpResult<long>::failure(error);
    }
    int flags = 0;
    if (useTransferFlags) {
        // On a TCP socket MSG_TRUNC makes the kernel drop the received bytes instead of copying
        // them into the buffer. It is left out on the emulated kernel.
        if ((m_transferFlags & kTransferDiscard) != 0 && !m_emulatedKernel) {
            flags |= MSG_TRUNC;
        }
        if ((m_transferFlags & kTransferWaitAll) != 0) {
            // MSG_WAITALL blocks until the full length arrives, unless a timeout, signal, error or
            // end of stream cuts the read short.
            flags |= MSG_WAITALL;
        }
    }
    // Each call moves at most kMaxTransferLength bytes, so a larger request yields a short count.
    const int64_t received = m_socketApi->recv(m_fd, buffer, std::min(length, kMaxTransferLength), flags);
    if (received >= 0) {
        return OpResult<long>::ok(static_cast<long>(received));
    }
    const Error error = Error::fromErrno();
    if (error.code == EAGAIN && eagainIsNoError) {
        // isConnected is checked again because close() may have run on another thread meanwhile.
        // After a close, errors are returned without logging.
        if (isConnected()) {
            KAVRO_LOG(LogLevelInfo, "Received EAGAIN, not counting as error.");
        }
        return OpResult<long>::ok(0);
    }
    if (isConnected()) {
        KAVRO_LOG(LogLevelWarning, "Receive error: %d (%s)", error.code, error.message.c_str());
    }
    return OpResult<long>::failure(error);
}

OpResult<long> Socket::write(const void* data, uint64_t length, bool eagainIsNoError,
                             bool useTransferFlags) {
    if (!isConnected()) {
        const Error error(-1, "Cannot write to uninitialized socket.", kErrorTypeGeneral);
        if (!m_closed.load()) {
            KAVRO_LOG(LogLevelWarning, "%s", error.message.c_str());
        }
        return OpResult<long>::failure(error);
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE, which
    // would end the process by default.
    int flags = MSG_NOSIGNAL;
    if (useTransferFlags && (m_transferFlags & kTransferMore) != 0) {
        // MSG_MORE tells the kernel that more data follows, so it may hold back a partial segment
        // until a later send.
        flags |= MSG_MORE;
    }
    const int64_t sent = m_socketApi->send(m_fd, data, std::min(length, kMaxTransferLength), flags);
    if (sent >= 0) {
        return OpResult<long>::ok(static_cast<long>(sent));
    }
    const Error error = Error::fromErrno();
    if (error.code == EAGAIN && eagainIsNoError) {
        if (isConnected()) {
            KAVRO_LOG(LogLevelInfo, "Received EAGAIN, not counting as error.");
        }
        return OpResult<long>::ok(0);
    }
    if (isConnected()) {
        KAVRO_LOG(LogLevelWarning, "Write error: %d (%s)", error.code, error.message.c_str());
    }
    return OpResult<long>::failure(error);
}

ISocket::InterfaceInfo Socket::interfaceInfo() {
    InterfaceInfo info;
    if (!isInitialized() || m_closed.load()) {
        KAVRO_LOG(LogLevelError, "Trying to get interface information on non-initialized socket.");
        return info;
    }
    if (!m_connected.load()) {
        // For a datagram socket this only fixes the default destination, which makes the
        // kernel choose the route and the local address.
        connect();
    }

    sockaddr_storage local;
    std::memset(&local, 0, sizeof(local));
    socklen_t localLength = sizeof(local);
    // The local address is the one the kernel chose for this socket. A failure returns the empty
    // info without logging.
    if (m_socketApi->getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) {
        return info;
    }
    int rc = 0;
    const std::string localText = numericHost(*m_socketApi, reinterpret_cast<const sockaddr*>(&local), rc);
    if (rc != 0) {
        KAVRO_LOG(LogLevelWarning, "getnameinfo failed: %s", gai_strerror(rc));
        return info;
    }
    info.ip = localText;

    ifaddrs* interfaces = nullptr;
    if (m_socketApi->getifaddrs(&interfaces) != 0) {
        Error::fromErrno().warn("getifaddrs failed");
        return info;
    }

    const addrinfo* destination = m_addresses ? m_addresses->currentAddress() : nullptr;
    // Interfaces are compared in the destination's family, or in the local address's family when
    // there is no destination.
    const int family = destination != nullptr ? destination->ai_family : local.ss_family;
    for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
        // Entries without an address exist (tun devices, for one).
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != family) {
            continue;
        }
        int entryRc = 0;
        const std::string entryText = numericHost(*m_socketApi, entry->ifa_addr, entryRc);
        // An interface matches when its numeric address text equals the local address; the first
        // match wins.
        if (entryRc != 0 || entryText != info.ip) {
            continue;
        }
        info.name = entry->ifa_name != nullptr ? entry->ifa_name : "";
        ifreq request;
        std::memset(&request, 0, sizeof(request));
        std::strncpy(request.ifr_name, info.name.c_str(), IFNAMSIZ - 1);
        // When the request fails the zero-filled address is reported.
        m_socketApi->ioctl(m_fd, SIOCGIFHWADDR, &request);
        const unsigned char* hw = reinterpret_cast<const unsigned char*>(request.ifr_hwaddr.sa_data);
        // Each of the first six hardware address bytes becomes two upper-case hex digits, so the
        // bytes 0x0a and 0xff give 0A and FF.
        info.macaddr = (boost::format("%02X:%02X:%02X:%02X:%02X:%02X") % unsigned(hw[0]) %
                        unsigned(hw[1]) % unsigned(hw[2]) % unsigned(hw[3]) % unsigned(hw[4]) %
                        unsigned(hw[5]))
                           .str();
        break;
    }
    // Freed on every path after a successful getifaddrs. When no interface matches, only ip has
    // been set here.
    m_socketApi->freeifaddrs(interfaces);
    return info;
}

}  // namespace Posix
}  // namespace Kavro
