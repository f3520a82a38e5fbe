/*
 * Keeps an accepted socket's local and peer addresses from construction on, so address() and
 * peerAddress() return stored copies without a system call.
 */
#include "netext/KnownAddressSocketImpl.h"

#include "netext/ThreadSanitizerSync.h"

#include <sys/socket.h>

namespace
{
Poco::Net::SocketAddress localAddressOf(poco_socket_t sockfd)
{
    sockaddr_storage storage{};
    // The length is in-out: getsockname lowers it to the real size of the address, and the
    // SocketAddress constructor reads that size.
    socklen_t length = sizeof storage;
    if (::getsockname(sockfd, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return {};
    return Poco::Net::SocketAddress(reinterpret_cast<const sockaddr*>(&storage), length);
}
} // namespace

KnownAddressSocketImpl::KnownAddressSocketImpl(poco_socket_t sockfd, const Poco::Net::SocketAddress& peer)
    : Poco::Net::StreamSocketImpl(sockfd), m_local(localAddressOf(sockfd)), m_peer(peer)
{
}

KnownAddressSocketImpl::~KnownAddressSocketImpl()
{
    socketDeletionFollowsUse(this);
}

Poco::Net::SocketAddress KnownAddressSocketImpl::address()
{
    return m_local;
}

Poco::Net::SocketAddress KnownAddressSocketImpl::peerAddress()
{
    return m_peer;
}
