/*
 * Drives one accepted connection through its requests. serve() loops: it waits for a request,
 * reads and answers it, then returns Sending, Idle or Ended, or goes on. serveArrived() and
 * answerArrived() serve a request already known to be in, and sendPending() and sendRest() push a
 * body a handler left. All of them share one lazily made session, which holds the socket's
 * buffers, the keep-alive flag and any pending body. Before each head read, startHead() must
 * restart its timing. After an answer, afterAnswer() turns the session's buffered and socket bytes
 * into Idle, Busy or Ended.
 */
#include "netext/httpserver/KavroHTTPServerConnection.h"

#include "netext/httpserver/HttpDate.h"
#include "netext/framing/HttpFraming.h"
#include "netext/httpserver/KavroHTTPServerRequest.h"
#include "netext/httpserver/KavroHTTPServerResponse.h"
#include "netext/httpserver/KavroHTTPServerSession.h"
#include "netext/httpserver/RequestHeadReading.h"

#include <Poco/Bugcheck.h>
#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/NetException.h>
#include <Poco/Timestamp.h>

#include <exception>
#include <functional>
#include <memory>

KavroHTTPServerConnection::KavroHTTPServerConnection(const Poco::Net::StreamSocket& socket,
                                                     Poco::Net::HTTPServerParams::Ptr params,
                                                     Poco::Net::HTTPRequestHandlerFactory::Ptr factory)
    : Poco::Net::TCPServerConnection(socket), m_params(params), m_factory(factory)
{
    // Both pointers are used for every request, so poco_check_ptr raises Poco's null-pointer
    // bugcheck here rather than on the first request.
    poco_check_ptr(m_params.get());
    poco_check_ptr(m_factory.get());
}

KavroHTTPServerConnection::~KavroHTTPServerConnection() = default;

void KavroHTTPServerConnection::run()
{
    serve(false);
}

KavroHTTPServerSession& KavroHTTPServerConnection::session()
{
    // Made on first use and kept for the connection's lifetime, so its buffers and counters carry
    // over between requests.
    if (!m_session)
        m_session = std::make_unique<KavroHTTPServerSession>(socket(), m_params);
    return *m_session;
}

std::optional<SendDeadline> KavroHTTPServerConnection::bodyDeadline() const
{
    // Only session() creates a session, so without one no answer has been sent and there is no
    // deadline.
    return m_session ? m_session->bodyDeadline() : std::nullopt;
}

void KavroHTTPServerConnection::releaseSocket()
{
    if (m_session)
        m_session->detachSocket();
}

void KavroHTTPServerConnection::headBegunAt(std::chrono::steady_clock::time_point at)
{
    session().noteRequestBegun(at);
}

void KavroHTTPServerConnection::startHead()
{
    session().forgetBodyDeadline();
    // A new head ends the previous body's deadline. The begin time noted by headBegunAt() is taken
    // here so that it times only this head.
    m_headBegun = session().takeRequestBegun();
}

KavroHTTPServerConnection::State KavroHTTPServerConnection::serve(bool stopWhenIdle, bool arrived)
{
    KavroHTTPServerSession& session = this->session();
    // With arrived, the first pass takes the known bytes without waiting; arrived is then cleared
    // so later passes wait normally.
    while (arrived ? session.takeArrived() : session.waitForRequest())
    {
        arrived = false;
        startHead();
        // Only a caller that stops when idle may be handed a left body, so run(), which passes
        // false, never sees Sending.
        session.allowPendingBody(stopWhenIdle);
        if (!serveRequest(session, true))
            return State::Ended;
        if (PendingBody* const body = session.pendingBody())
        {
            // While answer bytes are still owed, no next request can be read, so the body goes
            // back to the caller.
            if (!body->ended())
                return State::Sending;
            // Cut before it began (its time limit had run out): the
            // connection ends at once, with no wait for the socket.
            return afterSend(session, body->send(0));
        }
        // Empty lines behind the answered request leave the connection idle.
        session.dropEmptyLines();
        // The raw byte count is taken from the session after each answer. A 100 KiB download is at
        // least 65536 bytes, so the thread lingers up to m_transferGrace for the next request
        // before returning Idle.
        const bool transfer = session.takeRawBytes() >= TRANSFER_BYTES;
        // Without stopWhenIdle, the loop goes on and waits inside waitForRequest().
        if (stopWhenIdle && session.idle() && !(transfer && session.readableWithin(m_transferGrace)))
            return State::Idle;
    }
    return State::Ended;
}

KavroHTTPServerConnection::State KavroHTTPServerConnection::serveArrived()
{
    KavroHTTPServerSession& session = this->session();
    session.allowPendingBody(false);
    startHead();
    // A failed take means nothing to serve, so the connection ends.
    if (!session.takeArrived() || !serveRequest(session, false))
        return State::Ended;
    session.takeRawBytes(); // a short answer: nothing to wait for
    return afterAnswer(session);
}

std::size_t KavroHTTPServerConnection::takeArrivedEmptyLines(std::string_view arrived)
{
    KavroHTTPServerSession& session = this->session();
    // The count is capped by how many empty lines the session still allows before a request line.
    // Each empty line is two bytes, hence the loop's step of 2.
    const std::size_t bytes = emptyLinesAhead(arrived, session.emptyLinesLeft());
    for (std::size_t taken = 0; taken < bytes; taken += 2)
        session.takeEmptyLine();
    char sink[2 * EMPTY_LINES_BEFORE_REQUEST];
    for (std::size_t taken = 0; taken < bytes;)
    {
        // Taken from the bytes the socket holds: no receive waits.
        const int n = socket().impl()->receiveBytes(sink, static_cast<int>(bytes - taken));
        // A failed or empty receive stops the loop, but the return value still reports every
        // counted byte.
        if (n <= 0)
            break;
        taken += static_cast<std::size_t>(n);
    }
    return bytes;
}

KavroHTTPServerConnection::State KavroHTTPServerConnection::answerArrived(const CannedAnswer& answer)
{
    KavroHTTPServerSession& session = this->session();
    session.allowPendingBody(false);
    startHead();
    if (!session.takeArrived())
        return State::Ended;
    // The arrived bytes are the head and nothing else.
    session.discardBuffered();
    session.requestLineBegun();
    // The canned answer's own keep-alive wish passes through the same server and session rules as
    // a handler's answer.
    const bool keepAlive = keepsAlive(session, answer.keepAliveAsked);
    m_cannedText.clear();
    appendCannedAnswer(answer, keepAlive, httpDate(Poco::Timestamp()), m_params->getSoftwareVersion(), m_cannedText);
    // A network failure raises the session's exception.
    const int64_t length = static_cast<int64_t>(m_cannedText.size());
    // A short write ends the connection before keep-alive is recorded for it.
    if (session.writeRawAll(m_cannedText.data(), length) < length)
        return State::Ended;
    session.setKeepAlive(keepAlive);
    // The raw count is reset so this short answer does not count as a transfer later.
    session.takeRawBytes();
    return afterAnswer(session);
}

KavroHTTPServerConnection::State KavroHTTPServerConnection::afterAnswer(KavroHTTPServerSession& session)
{
    session.dropEmptyLines();
    // Idle only when nothing of a next request has arrived.
    if (session.idle())
        return State::Idle;
    // Not idle while kept alive: bytes of a next request are buffered, or
    // decrypted in the TLS layer.
    return session.getKeepAlive() && (session.bufferedBytes() > 0 || session.socket().impl()->available() > 0)
               ? State::Busy
               : State::Ended;
}

KavroHTTPServerConnection::State KavroHTTPServerConnection::sendPending(int64_t budget)
{
    // The budget is captured by value, so each call's lambda sends at most that many bytes.
    return sendStep([budget](PendingBody& body) { return body.send(budget); });
}

bool KavroHTTPServerConnection::withinSendTime()
{
    PendingBody* const body = session().pendingBody();
    // Without a pending body, no send time applies.
    return !body || body->withinSendTime();
}

void KavroHTTPServerConnection::letGoOfUnsentBody()
{
    PendingBody* const body = session().pendingBody();
    // An ended body has nothing left to abandon.
    if (body && !body->ended())
        body->letGo();
}

KavroHTTPServerConnection::State KavroHTTPServerConnection::sendRest()
{
    // The socket's send time-out bounds each wait inside sendAll().
    const Poco::Timespan timeout = session().socket().getSendTimeout();
    return sendStep([timeout](PendingBody& body) { return body.sendAll(timeout); });
}

KavroHTTPServerConnection::State
KavroHTTPServerConnection::sendStep(const std::function<PendingBody::Progress(PendingBody&)>& step)
{
    KavroHTTPServerSession& session = this->session();
    PendingBody* const body = session.pendingBody();
    // Once the body has gone, only the connection's next state is left to decide.
    if (!body)
        return afterAnswer(session);
    try
    {
        const PendingBody::Progress progress = step(*body);
        return afterSend(session, progress);
    }
    catch (...)
    {
        // Any failure drops the body and clears keep-alive, so the half-sent answer is never
        // followed by another. The exception then goes on to the caller.
        session.dropPendingBody();
        session.setKeepAlive(false);
        throw;
    }
}

KavroHTTPServerConnection::State KavroHTTPServerConnection::afterSend(KavroHTTPServerSession& session,
                                                                     PendingBody::Progress progress)
{
    switch (progress)
    {
    // The body stays pending for the next send step.
    case PendingBody::Progress::More: return State::Sending;
    case PendingBody::Progress::Done: break;
    case PendingBody::Progress::Cut:
        // Shorter than announced: nothing after it could be read as an answer.
        session.setKeepAlive(false);
        break;
    }
    // Done and Cut both end the body and reset the raw count before the connection's next state is
    // decided.
    session.dropPendingBody();
    session.takeRawBytes();
    return afterAnswer(session);
}

bool KavroHTTPServerConnection::serveRequest(KavroHTTPServerSession& session, bool mayWait)
{
    const std::string& server = m_params->getSoftwareVersion();
    try
    {
        // The request outlives its response: what is left of its body is
        // dropped once the answer is complete and on its way.
        std::optional<KavroHTTPServerRequest> request;
        if (!answerRequest(session, request, server))
            return false;
        // The unread body is dropped only while keep-alive still holds. If that fails (too long,
        // would wait, broken framing, time-out), keep-alive is cleared so that body bytes are
        // never read as a next request.
        if (request && session.getKeepAlive() && !request->discardUnreadBody(UNREAD_BODY_LIMIT, mayWait))
            session.setKeepAlive(false);
    }
    catch (const Poco::Exception&)
    {
        // Report the network failure itself rather than what a stream made of it.
        if (session.networkException())
            session.networkException()->rethrow();
        // With no recorded network failure, the stream's own exception goes on.
        throw;
    }
    return true;
}

bool KavroHTTPServerConnection::answerRequest(KavroHTTPServerSession& session,
                                              std::optional<KavroHTTPServerRequest>& request,
                                              const std::string& server)
{
    KavroHTTPServerResponse response(session);
    // readRequestHead() constructs the request only when a head was read; Closed and Refused leave
    // it unset.
    const RequestHeadReading head = readRequestHead(session, response, *m_params, m_headBegun, request);
    if (head.kind == RequestHeadReading::Kind::Closed)
        return false; // the peer closed between requests
    if (head.kind == RequestHeadReading::Kind::Refused)
    {
        answerRefusal(session, head.status);
        return true; // the session is no longer kept alive: the connection ends
    }

    // Date, version and keep-alive are set before the handler runs, so it can still change them.
    response.set(Poco::Net::HTTPResponse::DATE, httpDate(Poco::Timestamp()));
    response.setVersion(request->getVersion());
    response.setKeepAlive(keepsAlive(session, request->asksKeepAlive()));
    if (!server.empty())
        response.set("Server", server);
    try
    {
        std::unique_ptr<Poco::Net::HTTPRequestHandler> handler(m_factory->createRequestHandler(*request));
        if (handler)
        {
            // A 100 Continue goes out only when the client asked for it and the status is still
            // 200, before the handler reads the body.
            if (request->getExpectContinue() && response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK)
                response.sendContinue();
            handler->handleRequest(*request, response);
            // The handler's keep-alive choice still passes the server's setting and the session's
            // limits.
            session.setKeepAlive(keepsAlive(session, response.getKeepAlive()));
        }
        else
        {
            // With no handler from the factory, the request is answered 501.
            answerRefusal(session, Poco::Net::HTTPResponse::HTTP_NOT_IMPLEMENTED);
        }
    }
    catch (const RequestFramingException&)
    {
        // The body's framing broke while the handler read it: the client's
        // fault, and where the body ends is unknown.
        if (!response.sent())
            answerRefusal(session, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
        session.setKeepAlive(false);
        return true;
    }
    catch (const std::exception&)
    {
        // The 500 answer is sent only if nothing was sent yet. A failure while sending it is
        // swallowed, so the handler's exception is the one rethrown.
        if (!response.sent())
        {
            try
            {
                answerRefusal(session, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
            }
            catch (...)
            {
            }
        }
        throw;
    }
    return true;
}

bool KavroHTTPServerConnection::keepsAlive(KavroHTTPServerSession& session, bool asked) const
{
    // All three conditions must hold. With keep-alive off in the server parameters, the answer is
    // false whatever the client asked.
    return m_params->getKeepAlive() && asked && session.canKeepAlive();
}
