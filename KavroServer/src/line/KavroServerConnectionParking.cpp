// The HTTP side of a connection that waits for its next request in the
// server's keep-alive loop.

#include "line/KavroServerConnection.h"

#include "app/KavroServer.h"
#include "app/KavroTools.h"
#include "http/QuickHttpRequest.h"
#include "line/ConnectionEnd.h"
#include "netext/KavroHTTPServerConnection.h"

#include <Poco/ErrorHandler.h>

#include <exception>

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
    KeepAliveLoop::Next next = KeepAliveLoop::Next::End;
    try
    {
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
    }
    catch (const std::exception& e)
    {
        // What the listener's thread reports for a connection it serves.
        Poco::ErrorHandler::handle(e);
    }
    catch (...)
    {
        Poco::ErrorHandler::handle();
    }
    return next;
}

void KavroServerConnection::resume()
{
    if (m_http)
        endOnDisconnect([this] { serveHttp(); });
}
