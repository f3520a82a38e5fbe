#pragma once

#include "netext/httpserver/CannedAnswer.h"
#include "netext/sending/PendingBody.h"

#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/TCPServerConnection.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class KavroHTTPServerRequest;
class KavroHTTPServerSession;

// Serves the HTTP requests of one accepted connection (keep-alive included)
// exactly as the framework's HTTP server connection does, but hands the
// handler KavroHTTPServerRequest and KavroHTTPServerResponse objects, which
// add raw body reads and writes. Bytes of a following request that arrived
// with the previous one stay in the session and are answered next. A body
// is never read as a request: what the handler leaves of it is dropped
// (see UNREAD_BODY_LIMIT) or the connection ends after the answer; a head
// whose body framing is unclear (see requestBodyFraming, HeadLines), a head
// the peer ends before its empty line, and a chunked body whose framing
// breaks while the handler reads it (RequestFramingException, see
// ChunkedBodyReader) are answered 400 and end the connection. A head must
// be whole within the receive time-out of its first byte (however it
// trickles in); one that is not is answered 408 and ends the connection.
//
// Use: KavroHTTPServerConnection(socket, params, factory).run();
class KavroHTTPServerConnection : public Poco::Net::TCPServerConnection
{
public:
    KavroHTTPServerConnection(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params,
                              Poco::Net::HTTPRequestHandlerFactory::Ptr factory);
    ~KavroHTTPServerConnection() override;

    enum class State
    {
        Ended, // the connection is over
        Idle,   // kept alive, waiting for the next request with nothing of it received
        Busy,   // kept alive, bytes of the next request already received
        Sending // an answer's body is left to send (see sendPending())
    };

    // Reads and answers requests until the connection ends. Exceptions of a
    // handler (after the 500 answer when nothing was sent yet; a client's
    // broken framing is answered 400 instead and does not leave) and network
    // errors leave run() to the caller.
    void run() override;

    // A connection that has just carried a transfer of at least this many
    // bytes waits for its next request on its thread for the transfer grace
    // before serve() returns Idle: test clients ask for the next
    // download or upload as soon as one ends, and handing the connection
    // to the keep-alive loop and back would cost that request two thread
    // switches.
    static constexpr int64_t TRANSFER_BYTES = 64 * 1024;
    static constexpr std::chrono::milliseconds DEFAULT_TRANSFER_GRACE{1000};

    // The most body bytes a handler may leave unread and the connection
    // still be kept alive: they are read and dropped after the answer. A
    // longer rest ends the connection instead.
    static constexpr int64_t UNREAD_BODY_LIMIT = 64 * 1024;

    // run() that, with stopWhenIdle, returns Idle instead of waiting for a
    // next request once a request has been answered and nothing more has
    // arrived (see KavroHTTPServerSession::idle()), after a transfer only
    // when nothing arrives within the transfer grace. Called again, it goes
    // on with the next request; with arrived, bytes of it are known to have
    // arrived (perhaps taken ahead by the socket), so it is not waited for.
    // With stopWhenIdle, a handler may also leave the body of its answer to
    // the caller (a download on a plain connection): serve() then returns
    // Sending, and the caller sends it with sendPending() or sendRest().
    State serve(bool stopWhenIdle, bool arrived = false);

    // Sends what the socket takes now of the body left by the last answer,
    // at most budget bytes, without waiting: Sending while some is left,
    // otherwise how the connection goes on (Ended also when the body was cut
    // short by its time limit). A network failure raises the framework's
    // exception; the body has ended then.
    State sendPending(int64_t budget);
    // False once the send time-out of the body left by the last answer has
    // passed (see PendingBody::withinSendTime()); true without one.
    bool withinSendTime();
    // The connection ends before the body left by the last answer is out:
    // its socket is reset when it closes (PendingBody::letGo()).
    void letGoOfUnsentBody();
    // sendPending() until the body is out, waiting for the socket up to its
    // send time-out each time.
    State sendRest();

    void setTransferGrace(std::chrono::milliseconds grace) { m_transferGrace = grace; }

    // The first byte of the next request's head arrived at (seen by whoever
    // waited for it: the next head is then timed from it). The session
    // keeps it until that head is read (KavroHTTPServerSession::
    // noteRequestBegun()); without it, a head is timed from when its read
    // starts.
    void headBegunAt(std::chrono::steady_clock::time_point at);

    // Takes the whole empty lines at the start of the bytes the socket took
    // ahead of the session (arrived), as many as may come before a request
    // line (see EMPTY_LINES_BEFORE_REQUEST): they begin no request. Returns
    // the count of bytes taken.
    std::size_t takeArrivedEmptyLines(std::string_view arrived);

    // Serves a next request whose bytes have all arrived, without waiting
    // for it, and tells how the connection goes on.
    State serveArrived();
    // The same for a request whose whole answer is known (see CannedAnswer):
    // the arrived head is taken and the answer written, with no request or
    // response object. The connection's own rules still decide whether it
    // stays alive (the server's setting, the requests left to it).
    State answerArrived(const CannedAnswer& answer);

    // The send deadline of the last answer's body, while no request has
    // begun since (see KavroHTTPServerSession::bodyDeadline()).
    std::optional<SendDeadline> bodyDeadline() const;
    // The session lets go of the socket without closing it (whoever holds
    // another handle closes it later); nothing is served afterwards.
    void releaseSocket();

private:
    KavroHTTPServerSession& session();
    // A head is about to be read: its time starts (see headBegunAt()).
    void startHead();
    // Reads and answers one request, then drops what the handler left of its
    // body (waiting for body bytes only when mayWait) or, when that cannot be
    // done, ends the connection after the answer; false when the peer closed
    // instead of sending a request.
    bool serveRequest(KavroHTTPServerSession& session, bool mayWait);
    // The part of serveRequest() up to the complete answer; request is set
    // once a header has been read.
    bool answerRequest(KavroHTTPServerSession& session, std::optional<KavroHTTPServerRequest>& request,
                       const std::string& server);
    // Whether the connection stays alive after an answer whose exchange asks
    // for it (asked): the server's setting and the requests left to the
    // session decide too. The handler's answers and canned ones alike.
    bool keepsAlive(KavroHTTPServerSession& session, bool asked) const;
    // How a kept-alive connection goes on once an answer is complete.
    static State afterAnswer(KavroHTTPServerSession& session);
    // One send step of the pending body; a failure ends the body and the
    // connection's keep-alive before it leaves.
    State sendStep(const std::function<PendingBody::Progress(PendingBody&)>& step);
    // The end of a pending body's send step.
    State afterSend(KavroHTTPServerSession& session, PendingBody::Progress progress);

    Poco::Net::HTTPServerParams::Ptr m_params;
    Poco::Net::HTTPRequestHandlerFactory::Ptr m_factory;
    std::unique_ptr<KavroHTTPServerSession> m_session;
    std::chrono::milliseconds m_transferGrace = DEFAULT_TRANSFER_GRACE;
    // The text of a canned answer, kept for the connection's next one.
    std::string m_cannedText;
    std::chrono::steady_clock::time_point m_headBegun;
};
