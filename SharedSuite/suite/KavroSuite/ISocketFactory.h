/*
 * Abstract factory for one platform's networking objects. It hands out stream and datagram
 * sockets, wraps existing descriptors, makes name resolvers and takes sockets back, all through
 * boost::shared_ptr so a socket and its resolved addresses share ownership.
 */
#pragma once

#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "KavroSuite/INameResolver.h"
#include "KavroSuite/ISocket.h"
#include "KavroSuite/ResolvedAddresses.h"

namespace Kavro {

// Makes the sockets and resolvers of one platform. Nothing in the server uses it.
class ISocketFactory {
public:
    virtual boost::shared_ptr<ISocket> createStreamSocket(
        boost::shared_ptr<const ResolvedAddresses> addresses, uint16_t port, uint8_t timeoutSeconds,
        int sendBufferSize, int receiveBufferSize) = 0;
    virtual boost::shared_ptr<ISocket> createDatagramSocket(
        boost::shared_ptr<const ResolvedAddresses> addresses, uint16_t port) = 0;
    virtual boost::shared_ptr<ISocket> adoptSocket(int descriptor) = 0;
    virtual boost::shared_ptr<INameResolver> createNameResolver() = 0;
    virtual void releaseSocket(boost::shared_ptr<ISocket> socket) = 0;
    virtual ~ISocketFactory() = default;
};

}  // namespace Kavro
