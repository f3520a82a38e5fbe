// The HTTP side of a connection that waits for its next request in the
// server's keep-alive loop.

#include "line/KavroServerConnection.h"

#include "app/KavroServer.h"
#include "app/KavroTools.h"
#include "http/QuickHttpRequest.h"
#include "line/ConnectionEnd.h"
#include "netext/KavroHTTPServerConnection.h"

void KavroServerConnection::serveHttp()
{
    KeepAliveLoop* loop = m_server.keepAliveLoop();
    // Only a connection owned by a shared pointer can be handed to the loop.
    const std::shared_ptr<KavroServerConnection> self = weak_from_this().lock();
    bool mayPark = loop && self;
    while (m_http->serve(mayPark) == KavroHTTPServerConnection::State::Idle)
    {
        if (KavroTools::areThreadsExit() || loop->park(self))
            return;
        // Refused: wait on this thread as before.
        mayPark = false;
    }
}

int KavroServerConnection::descriptor() const
{
    return m_descriptor;
}

KeepAliveLoop::Next KavroServerConnection::onArrival(const char* peeked, std::size_t length)
{
    if (!m_http || !isQuickHttpRequest(peeked, length))
        return KeepAliveLoop::Next::Resume;
    // Network errors end the connection here; anything else the loop hands
    // to the error handler, as a listener thread does.
    KeepAliveLoop::Next next = KeepAliveLoop::Next::End;
    endOnDisconnect([this, &next] {
        switch (m_http->serveArrived())
        {
        case KavroHTTPServerConnection::State::Idle:
            next = KavroTools::areThreadsExit() ? KeepAliveLoop::Next::End : KeepAliveLoop::Next::Wait;
            break;
        case KavroHTTPServerConnection::State::Busy: next = KeepAliveLoop::Next::Resume; break;
        case KavroHTTPServerConnection::State::Ended: next = KeepAliveLoop::Next::End; break;
        }
    });
    return next;
}

void KavroServerConnection::resume()
{
    if (m_http)
        endOnDisconnect([this] { serveHttp(); });
}
