// The HTTP side of a connection that waits for its next request in the
// server's keep-alive loop.

#include "connection/KavroServerConnection.h"

#include "app/KavroServer.h"
#include "app/KavroTools.h"
#include "http/QuickHttpRequest.h"
#include "connection/ConnectionEnd.h"
#include "logging/AccessLog.h"
#include "netext/httpserver/KavroHTTPServerConnection.h"
#include "netext/sockets/ArrivalSocketImpl.h"
#include "netext/sending/PendingBody.h"
#include "netext/shared/SocketEnd.h"
#include "netext/deadlines/HeadReceiveTimeout.h"
#include "netext/deadlines/SendDeadline.h"

#include <Poco/Net/HTTPBufferAllocator.h>

namespace
{
// Bytes taken on the loop thread when a request arrives: what the HTTP
// session takes in one receive, so that it takes all of them at once.
constexpr int ARRIVAL_BYTES = Poco::Net::HTTPBufferAllocator::BUFFER_SIZE;
// Bytes that may still wait in a socket's send queue when a request is
// answered on the loop thread: the smallest send buffer leaves room beside
// them for any short answer, so the answer never waits for the peer to read.
constexpr int MAX_QUEUED_FOR_ANSWER = 4096;
// How long a body sent from the loop waits for a peer that takes nothing,
// on a socket without a send time-out of its own.
constexpr long long KEEP_ALIVE_SEND_FALLBACK_MS = 30000;
} // namespace

void KavroServerConnection::serveHttp(bool arrived)
{
    KeepAliveLoop* loop = m_server.keepAliveLoop();
    // Only a connection owned by a shared pointer can be handed to the loop,
    // and only one whose socket takes arrived bytes for it.
    auto* const arrivals = dynamic_cast<ArrivalSocketImpl*>(socket().impl());
    const std::shared_ptr<KavroServerConnection> self = weak_from_this().lock();
    bool mayPark = loop && self && arrivals;
    for (;;)
    {
        KavroHTTPServerConnection::State state = m_http->serve(mayPark, arrived);
        arrived = false;
        if (state == KavroHTTPServerConnection::State::Sending)
        {
            // The body goes out from the loop, which then waits for the
            // next request: the thread is free now.
            if (!KavroTools::areThreadsExit() &&
                loop->parkSending(self, SendDeadline::checkInterval(SendDeadline::bodyTimeout(sendTimeout()))))
                return;
            state = m_http->sendRest();
            arrived = state == KavroHTTPServerConnection::State::Busy;
            if (arrived)
                continue;
        }
        if (state != KavroHTTPServerConnection::State::Idle)
            return;
        if (KavroTools::areThreadsExit())
            return;
        // A body the loop sent went out past the socket's own sends.
        arrivals->forgetSendQueue();
        arrivals->releaseIdleMemory();
        if (loop->park(self))
            return;
        // Refused: wait on this thread as before.
        mayPark = false;
    }
}

std::chrono::milliseconds KavroServerConnection::sendTimeout()
{
    if (m_sendTimeout.count() <= 0)
    {
        const Poco::Timespan timeout = socket().getSendTimeout();
        // No time-out of its own: a stalled peer gets the usual 30 s.
        m_sendTimeout = std::chrono::milliseconds(timeout.totalMilliseconds() > 0 ? timeout.totalMilliseconds()
                                                                                  : KEEP_ALIVE_SEND_FALLBACK_MS);
    }
    return m_sendTimeout;
}

std::chrono::milliseconds KavroServerConnection::receiveTimeout()
{
    if (m_receiveTimeout.count() < 0)
        m_receiveTimeout = std::chrono::milliseconds(socket().getReceiveTimeout().totalMilliseconds());
    return m_receiveTimeout;
}

int KavroServerConnection::descriptor() const
{
    return m_descriptor;
}

bool KavroServerConnection::idleWithoutProgress() const
{
    return unacknowledgedBytes(m_descriptor) == 0;
}

KeepAliveLoop::Next KavroServerConnection::onReadable()
{
    auto* const arrivals = dynamic_cast<ArrivalSocketImpl*>(socket().impl());
    if (!m_http || !arrivals)
        return KeepAliveLoop::Next::Resume;
    // Network errors end the connection here; anything else the loop hands
    // to the error handler, as a listener thread does.
    KeepAliveLoop::Next next = KeepAliveLoop::Next::End;
    endOnDisconnect([this, arrivals, &next] {
        const int received = arrivals->receiveArrived(ARRIVAL_BYTES);
        if (received == 0)
        {
            next = KeepAliveLoop::Next::End; // the peer closed
            return;
        }
        if (received < 0)
        {
            // Part of a TLS record: the rest must come here within the
            // receive time-out of its first byte, and only then does it
            // tell whether it begins a request. Otherwise woken for nothing
            // (a record without request bytes, a key update, or bytes
            // already taken): the connection waits on with the idle time
            // it had.
            if (!arrivals->partlyArrived())
                next = KeepAliveLoop::Next::NoRequest;
            else if (arrivals->endedWithoutBytes())
                next = KeepAliveLoop::Next::RequestBegunAnew; // behind records that began none
            else
                next = KeepAliveLoop::Next::RequestBegun;
            return;
        }
        if (received > 0 && m_http->takeArrivedEmptyLines(arrivals->arrived()) > 0 && arrivals->arrived().empty())
        {
            // Empty lines alone begin no request: the connection waits on
            // with the idle time it had (also when they came in a record
            // whose first part was taken for a request's beginning).
            next = KeepAliveLoop::Next::NoRequest;
            return;
        }
        // Its next request has begun: the head must be whole within the
        // receive time-out of its first byte (inside TLS, the first of the
        // record that brought it), on the loop as on a worker.
        m_http->headBegunAt(HeadReceiveTimeout::receivedBegunAt(socket()));
        const std::optional<QuickHead> head = readQuickHead(arrivals->arrived());
        if (!head || !arrivals->sendQueueWithin(MAX_QUEUED_FOR_ANSWER))
        {
            next = KeepAliveLoop::Next::Resume;
            return;
        }
        const std::optional<CannedAnswer> canned = cannedAnswerFor(
            *head, [this](const std::string& agent) { return m_server.isUserAgentAllowed(agent); }, AccessLog::enabled());
        switch (canned ? m_http->answerArrived(*canned) : m_http->serveArrived())
        {
        case KavroHTTPServerConnection::State::Idle:
            next = KavroTools::areThreadsExit() ? KeepAliveLoop::Next::End : KeepAliveLoop::Next::Wait;
            break;
        case KavroHTTPServerConnection::State::Busy: next = KeepAliveLoop::Next::Resume; break;
        case KavroHTTPServerConnection::State::Ended:
        case KavroHTTPServerConnection::State::Sending: // no body is left on the loop's quick path
            next = KeepAliveLoop::Next::End;
            break;
        }
    });
    if (next == KeepAliveLoop::Next::Wait)
        arrivals->releaseIdleMemory();
    return next;
}

KeepAliveLoop::Next KavroServerConnection::onWritable()
{
    if (!m_http)
        return KeepAliveLoop::Next::End;
    KeepAliveLoop::Next next = KeepAliveLoop::Next::End;
    endOnDisconnect([this, &next] {
        switch (m_http->sendPending(PendingBody::LOOP_BUDGET))
        {
        case KavroHTTPServerConnection::State::Sending:
            // Whether the peer still reads is asked apart, every interval
            // however many turns it has (onCheck()): a turn is no
            // sign of reading.
            next = KeepAliveLoop::Next::Keep;
            break;
        case KavroHTTPServerConnection::State::Idle:
            if (auto* const arrivals = dynamic_cast<ArrivalSocketImpl*>(socket().impl()))
                arrivals->forgetSendQueue();
            next = KavroTools::areThreadsExit() ? KeepAliveLoop::Next::End : KeepAliveLoop::Next::Wait;
            break;
        case KavroHTTPServerConnection::State::Busy: next = KeepAliveLoop::Next::Resume; break;
        case KavroHTTPServerConnection::State::Ended: next = KeepAliveLoop::Next::End; break;
        }
    });
    return next;
}

bool KavroServerConnection::onCheck()
{
    return !m_http || m_http->withinSendTime();
}

void KavroServerConnection::onTimeout()
{
    if (m_http)
        m_http->letGoOfUnsentBody();
}

void KavroServerConnection::resume()
{
    if (m_http)
        endOnDisconnect([this] { serveHttp(true); });
}
