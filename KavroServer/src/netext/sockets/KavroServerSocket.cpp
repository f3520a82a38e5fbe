/*
 * Gives the listening socket an implementation whose accept() builds the client address once, from
 * the accept call's own result, and wraps the new descriptor in a KnownAddressSocketImpl. The
 * listening socket owns that implementation through the framework's reference count.
 */
#include "netext/sockets/KavroServerSocket.h"

#include "netext/sockets/KnownAddressSocketImpl.h"

#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocketImpl.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace
{
class KavroServerSocketImpl : public Poco::Net::ServerSocketImpl
{
public:
    Poco::Net::SocketImpl* acceptConnection(Poco::Net::SocketAddress& clientAddr) override
    {
        if (sockfd() == POCO_INVALID_SOCKET)
            throw Poco::Net::InvalidSocketException();
        sockaddr_storage storage{};
        socklen_t length = 0;
        poco_socket_t accepted = POCO_INVALID_SOCKET;
        do
        {
            // length is reset on each try because accept() overwrites it; a call interrupted by a
            // signal is retried.
            length = sizeof storage;
            accepted = ::accept(sockfd(), reinterpret_cast<sockaddr*>(&storage), &length);
        } while (accepted == POCO_INVALID_SOCKET && errno == EINTR);
        if (accepted == POCO_INVALID_SOCKET)
            error(); // throws the framework's exception for errno
        try
        {
            clientAddr = Poco::Net::SocketAddress(reinterpret_cast<const sockaddr*>(&storage), length);
            return new KnownAddressSocketImpl(accepted, clientAddr);
        }
        catch (...)
        {
            ::close(accepted);
            throw;
        }
    }

protected:
    ~KavroServerSocketImpl() override = default;
};
} // namespace

// The framework reference-counts socket implementations: the Socket that
// receives it owns it.
KavroServerSocket::KavroServerSocket() : Poco::Net::ServerSocket(new KavroServerSocketImpl, true) {}
