/*
 * Thin wrappers over poll(), ioctl() and socket options that look at a TCP connection or end it.
 * None of them raises: a failed call falls back to a fixed answer or is ignored.
 */
#include "netext/shared/SocketEnd.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

bool peerClosed(int descriptor)
{
    // A zero timeout makes poll() only look; POLLHUP and POLLERR are reported even though only
    // POLLRDHUP is asked for.
    pollfd watched{descriptor, POLLRDHUP, 0};
    const int ready = ::poll(&watched, 1, 0);
    return ready < 0 || (watched.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

int64_t unacknowledgedBytes(int descriptor)
{
    int queued = 0;
    if (descriptor < 0 || ::ioctl(descriptor, SIOCOUTQ, &queued) != 0 || queued < 0)
        return 0;
    return queued;
}

void resetOnClose(int descriptor)
{
    // l_onoff 1 with l_linger 0 makes close() send a reset and drop the queue.
    const linger reset{1, 0};
    if (descriptor >= 0)
        ::setsockopt(descriptor, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
}

void resetNow(int descriptor)
{
    if (descriptor < 0)
        return;
    // Also armed for the close: a TLS layer then writes no close_notify
    // into the ended connection.
    resetOnClose(descriptor);
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    ::connect(descriptor, &unspecified, sizeof(unspecified));
}

bool resetArmed(int descriptor)
{
    linger current{};
    socklen_t length = sizeof(current);
    return descriptor >= 0 && ::getsockopt(descriptor, SOL_SOCKET, SO_LINGER, &current, &length) == 0 &&
           current.l_onoff != 0 && current.l_linger == 0;
}

bool tcpClosed(int descriptor)
{
    tcp_info info{};
    socklen_t length = sizeof(info);
    // A failed look counts as closed, as does a negative descriptor.
    if (descriptor < 0 || ::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return true;
    return info.tcpi_state == TCP_CLOSE;
}
