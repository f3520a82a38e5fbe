#pragma once

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocketImpl.h>

// An accepted TCP connection that knows both of its addresses. They cannot
// change while the connection lives, so asking for them again (the HTTP layer
// does, for every request on a keep-alive connection) costs no system call.
class KnownAddressSocketImpl : public Poco::Net::StreamSocketImpl
{
public:
    // Takes ownership of sockfd. The local address is read once, here.
    KnownAddressSocketImpl(poco_socket_t sockfd, const Poco::Net::SocketAddress& peer);

    Poco::Net::SocketAddress address() override;
    Poco::Net::SocketAddress peerAddress() override;

protected:
    ~KnownAddressSocketImpl() override;

private:
    const Poco::Net::SocketAddress m_local;
    const Poco::Net::SocketAddress m_peer;
};
