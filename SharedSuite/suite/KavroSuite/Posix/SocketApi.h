#pragma once

#include <ifaddrs.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace Kavro {
namespace Posix {

// The socket calls of the library, one virtual wrapper each: every wrapper passes its
// arguments to the system call of the same name and returns its result unchanged, so that
// a test double can stand in for the network.
class SocketApi {
public:
    virtual ~SocketApi();
    virtual int connect(int fd, const sockaddr* address, socklen_t length);
    virtual int socket(int domain, int type, int protocol);
    virtual int setsockopt(int fd, int level, int name, const void* value, socklen_t length);
    virtual int close(int fd);
    virtual int fcntl(int fd, int command, long argument);
    virtual int64_t recv(int fd, void* buffer, size_t length, int flags);
    virtual int64_t recvfrom(int fd, void* buffer, size_t length, int flags, sockaddr* from,
                             socklen_t* fromLength);
    virtual int64_t send(int fd, const void* data, size_t length, int flags);
    virtual int64_t sendto(int fd, const void* data, size_t length, int flags, const sockaddr* to,
                           socklen_t toLength);
    virtual int getsockname(int fd, sockaddr* address, socklen_t* length);
    virtual int getnameinfo(const sockaddr* address, socklen_t length, char* host,
                            socklen_t hostLength, char* service, socklen_t serviceLength, int flags);
    virtual int64_t recvmsg(int fd, msghdr* message, int flags);
    virtual int poll(pollfd* fds, nfds_t count, int timeoutMs);
    // Packs its single pointer argument and calls vioctl (doubles override vioctl).
    virtual int ioctl(int fd, unsigned long request, ...);
    virtual int vioctl(int fd, unsigned long request, va_list arguments);
    virtual int shutdown(int fd, int how);
    virtual int getifaddrs(ifaddrs** list);
    virtual void freeifaddrs(ifaddrs* list);
};

}  // namespace Posix
}  // namespace Kavro
