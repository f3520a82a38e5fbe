/*
 * Routes each peek by the socket's implementation: a PeekableSocketImpl peeks its own way, the
 * framework's TLS socket is refused, and any other socket peeks on its descriptor with MSG_PEEK.
 */
#include "netext/sockets/SocketPeek.h"

#include "netext/sockets/PeekableSocketImpl.h"
#include "netext/deadlines/ReceiveLowWater.h"
#include "netext/shared/SocketEnd.h"

#include <Poco/Exception.h>
#include <Poco/Net/SecureStreamSocketImpl.h>

#include <sys/socket.h>

namespace
{
// Reached only after the PeekableSocketImpl case, so a TLS implementation that peeks its own way
// is never refused here.
void refuseTls(Poco::Net::SocketImpl* impl)
{
    if (dynamic_cast<Poco::Net::SecureStreamSocketImpl*>(impl))
        throw Poco::NotImplementedException("peeking at a TLS socket");
}
} // namespace

int SocketPeek::peekBytes(Poco::Net::StreamSocket& socket, void* buffer, int length, int flags)
{
    Poco::Net::SocketImpl* impl = socket.impl();
    if (auto* peekable = dynamic_cast<PeekableSocketImpl*>(impl))
        return peekable->peekBytes(buffer, length, flags);
    refuseTls(impl);
    return impl->receiveBytes(buffer, length, flags | MSG_PEEK);
}

int SocketPeek::peekMore(Poco::Net::StreamSocket& socket, void* buffer, int length, int have)
{
    Poco::Net::SocketImpl* impl = socket.impl();
    if (auto* peekable = dynamic_cast<PeekableSocketImpl*>(impl))
        return peekable->peekMore(buffer, length, have);
    refuseTls(impl);
    // The bytes already seen fill the request, so no wait for more is needed.
    if (length <= have)
        return impl->receiveBytes(buffer, length, MSG_PEEK);
    int n = 0;
    {
        // The peek waits for one byte more than there is: it returns what is
        // there when its time-out passes, or when the stream ends.
        const ReceiveLowWater mark(impl->sockfd(), have + 1);
        n = impl->receiveBytes(buffer, length, MSG_PEEK);
    }
    // Example: with have 5, a peek that again gives 5 found nothing new; that answer stands only
    // when the peer has closed, otherwise the time-out passed.
    if (n > have || peerClosed(impl->sockfd()))
        return n;
    throw Poco::TimeoutException("the first bytes are not whole in time");
}
