/*
 * Gives each socket, descriptor, name-lookup, polling and interface-list call its own virtual
 * method that forwards the arguments to the global system function of the same name and hands back
 * its return value untouched. Callers such as the socket classes hold this table through a shared
 * pointer, so a subclass that overrides any one method changes that call for them while every
 * other call still reaches the system.
 */
#include "KavroSuite/Posix/SocketApi.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace Kavro {
namespace Posix {

// The out-of-line virtual destructor lets a subclass be destroyed through a SocketApi pointer.
SocketApi::~SocketApi() = default;

int SocketApi::connect(int fd, const sockaddr* address, socklen_t length) {
    return ::connect(fd, address, length);
}

int SocketApi::socket(int domain, int type, int protocol) { return ::socket(domain, type, protocol); }

int SocketApi::setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
    return ::setsockopt(fd, level, name, value, length);
}

int SocketApi::close(int fd) { return ::close(fd); }

int SocketApi::fcntl(int fd, int command, long argument) { return ::fcntl(fd, command, argument); }

// Returns the byte count, 0 at end of stream, or -1 with errno set; the int64_t result is wide
// enough for the ssize_t value.
int64_t SocketApi::recv(int fd, void* buffer, size_t length, int flags) {
    return ::recv(fd, buffer, length, flags);
}

int64_t SocketApi::recvfrom(int fd, void* buffer, size_t length, int flags, sockaddr* from,
                            socklen_t* fromLength) {
    return ::recvfrom(fd, buffer, length, flags, from, fromLength);
}

int64_t SocketApi::send(int fd, const void* data, size_t length, int flags) {
    return ::send(fd, data, length, flags);
}

int64_t SocketApi::sendto(int fd, const void* data, size_t length, int flags, const sockaddr* to,
                          socklen_t toLength) {
    return ::sendto(fd, data, length, flags, to, toLength);
}

int SocketApi::getsockname(int fd, sockaddr* address, socklen_t* length) {
    return ::getsockname(fd, address, length);
}

int SocketApi::getnameinfo(const sockaddr* address, socklen_t length, char* host,
                           socklen_t hostLength, char* service, socklen_t serviceLength, int flags) {
    return ::getnameinfo(address, length, host, hostLength, service, serviceLength, flags);
}

int64_t SocketApi::recvmsg(int fd, msghdr* message, int flags) { return ::recvmsg(fd, message, flags); }

int SocketApi::poll(pollfd* fds, nfds_t count, int timeoutMs) { return ::poll(fds, count, timeoutMs); }

// va_end must run only after vioctl returns, because vioctl reads from this same list.
int SocketApi::ioctl(int fd, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    const int rc = vioctl(fd, request, arguments);
    va_end(arguments);
    return rc;
}

int SocketApi::vioctl(int fd, unsigned long request, va_list arguments) {
    // Exactly one pointer-sized argument is read, whatever the request; any later arguments are
    // left unread.
    void* argument = va_arg(arguments, void*);
    return ::ioctl(fd, request, argument);
}

int SocketApi::shutdown(int fd, int how) { return ::shutdown(fd, how); }

// A list obtained here must be handed back through freeifaddrs.
int SocketApi::getifaddrs(ifaddrs** list) { return ::getifaddrs(list); }

void SocketApi::freeifaddrs(ifaddrs* list) { ::freeifaddrs(list); }

}  // namespace Posix
}  // namespace Kavro
