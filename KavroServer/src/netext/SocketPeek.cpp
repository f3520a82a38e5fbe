/*
 * Chooses the peek by socket implementation: a PeekableSocketImpl peeks its own way, any other TLS
 * socket is refused, and a plain socket receives with MSG_PEEK added.
 */
#include "netext/SocketPeek.h"

#include "netext/PeekableSocketImpl.h"

#include <Poco/Exception.h>
#include <Poco/Net/SecureStreamSocketImpl.h>

#include <sys/socket.h>

int SocketPeek::peekBytes(Poco::Net::StreamSocket& socket, void* buffer, int length, int flags)
{
    Poco::Net::SocketImpl* impl = socket.impl();
    if (auto* peekable = dynamic_cast<PeekableSocketImpl*>(impl))
        return peekable->peekBytes(buffer, length, flags);
    if (dynamic_cast<Poco::Net::SecureStreamSocketImpl*>(impl))
        throw Poco::NotImplementedException("peeking at a TLS socket");
    return impl->receiveBytes(buffer, length, flags | MSG_PEEK);
}
