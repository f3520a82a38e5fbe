/*
 * Runs the server's outbound HTTP exchanges. Each sendRequest builds an ExchangeDeadline from the
 * session's deadline or time-out. connect then opens a fresh socket and attaches it to the
 * process-wide canceller and to the owner's. It polls the non-blocking connect in slices, checks
 * the socket's pending error, and wraps the socket for plain HTTP or TLS. receiveResponse reads
 * from the session the last successful send left behind, so a request must be sent first. post and
 * get each wrap one whole exchange and turn framework failures into a logged false.
 */
#include "app/KavroHTTPClientSession.h"

#include "app/BoundedAnswer.h"
#include "app/KavroServer.h"
#include "netext/outbound/OutboundSecureSocketImpl.h"
#include "netext/outbound/OutboundSocketImpl.h"
#include "tls/TLSInitializer.h"

#include <Poco/Error.h>
#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

#include <algorithm>
#include <cerrno>
#include <istream>
#include <ostream>

namespace
{
// How often a connect in progress looks for a cancel (a cancel also wakes it
// at once through the socket's shutdown).
const Poco::Timespan kConnectPoll(0, 100000);

// The function-local static gives every session in the process one shared canceller, built on
// first use; C++ makes that first construction thread-safe.
ConnectionCanceller& processCanceller()
{
    static ConnectionCanceller canceller;
    return canceller;
}
} // namespace

KavroHTTPClientSession::KavroHTTPClientSession(const Poco::URI& uri, ConnectionCanceller* canceller)
    : m_uri(uri)
    , m_context(TLSInitializer::instance().defaultClientContext())
    , m_canceller(canceller)
    , m_timeout(kDefaultTimeoutSeconds, 0)
{
}

// Releases the canceller attachments before the session closes the socket they refer to, and drops
// the TLS context last.
KavroHTTPClientSession::~KavroHTTPClientSession()
{
    m_attachments.clear();
    m_session.reset();
    m_context.reset();
}

void KavroHTTPClientSession::cancelAll()
{
    processCanceller().cancel();
}

bool KavroHTTPClientSession::allCancelled()
{
    return processCanceller().cancelled();
}

// An owner's canceller is consulted only when one was given; without it only cancelAll() counts.
bool KavroHTTPClientSession::cancelled() const
{
    return allCancelled() || (m_canceller && m_canceller->cancelled());
}

void KavroHTTPClientSession::throwIfCancelled() const
{
    if (cancelled())
        throw Poco::Exception("the outbound request was cancelled");
}

void KavroHTTPClientSession::setTimeout(const Poco::Timespan& timeout)
{
    m_timeout = timeout;
}

// The capabilities header joins the server's capability names with commas, e.g. {"a", "b"} gives
// "a,b"; an empty list gives an empty value.
boost::shared_ptr<Poco::Net::HTTPRequest> KavroHTTPClientSession::createRequest(const std::string& method,
                                                                                const std::string& target)
{
    auto request =
        boost::shared_ptr<Poco::Net::HTTPRequest>(new Poco::Net::HTTPRequest(method, target, Poco::Net::HTTPMessage::HTTP_1_1));
    KavroServer& server = KavroServer::instance();
    request->set("User-Agent", KavroServer::getUserAgent());
    request->set("X-KavroServer-Id", server.getServerInstanceId().toString());
    std::string capabilities;
    for (const std::string& capability : server.getCapabilities())
    {
        if (!capabilities.empty())
            capabilities += ',';
        capabilities += capability;
    }
    request->set("X-KavroServer-Capabilities", capabilities);
    return request;
}

void KavroHTTPClientSession::connect(const std::shared_ptr<const ExchangeDeadline>& deadline)
{
    // The earlier connection is dropped first, so a connect that throws leaves no session behind
    // and receiveResponse then refuses with IllegalStateException.
    m_attachments.clear();
    m_session.reset();
    throwIfCancelled();

    const Poco::Net::SocketAddress address(m_uri.getHost(), m_uri.getPort());
    // The socket's own sends and receives keep to the exchange's deadline.
    Poco::Net::StreamSocket socket(new OutboundSocketImpl(address.family(), deadline));
    // Declared after the socket: on every way out they let go of it first.
    Attachments attachments;
    // Registers the socket's descriptor with the process canceller, and with the owner's if there
    // is one, so a cancel reaches this very socket. The attachments move into m_attachments only
    // once the connection is fully set up.
    attachments.push_back(std::make_unique<ConnectionCanceller::Attachment>(processCanceller(), socket.impl()->sockfd()));
    if (m_canceller)
        attachments.push_back(std::make_unique<ConnectionCanceller::Attachment>(*m_canceller, socket.impl()->sockfd()));

    // The connect runs in slices so that it gives up at the deadline and
    // sees a cancel that came while it waited.
    socket.connectNB(address);
    // Each poll waits at most 100 ms or what is left of the exchange, whichever is shorter. For
    // example, with 40 ms left it waits 40 ms, and the next nextWait() throws.
    bool connected = false;
    while (!connected)
    {
        // Throws once the exchange has ended or was cancelled.
        const Poco::Timespan wait = std::min(kConnectPoll, deadline->nextWait());
        connected = socket.poll(wait, Poco::Net::Socket::SELECT_WRITE | Poco::Net::Socket::SELECT_ERROR);
    }
    // After poll reports the socket writable or in error, the deadline is checked once more; the
    // socket's pending error then decides the outcome. ECONNREFUSED becomes
    // ConnectionRefusedException, and any other nonzero error becomes NetException with the
    // system's message.
    deadline->throwIfEnded();
    const int error = socket.impl()->socketError();
    if (error == ECONNREFUSED)
        throw Poco::Net::ConnectionRefusedException(address.toString());
    if (error != 0)
        throw Poco::Net::NetException(Poco::Error::getMessage(error), address.toString(), error);
    socket.setNoDelay(true);

    // Only the exact scheme "http" is plain; "https" or any other scheme takes the TLS path. The
    // plain path puts the socket back into blocking mode for the HTTP session.
    if (m_uri.getScheme() == "http")
    {
        socket.setBlocking(true);
        m_session = std::make_unique<OutboundHTTPClientSession>(socket);
    }
    else
    {
        if (!m_context)
            throw Poco::Exception("no TLS client context");
        // The TLS layer waits on the socket left non-blocking. The handshake
        // checks the certificate against the host's name. The plain session
        // class carries the secure socket: the TLS session class refuses a
        // socket that is already connected.
        auto* tls = new OutboundSecureSocketImpl(static_cast<Poco::Net::StreamSocketImpl*>(socket.impl()), m_context,
                                                 m_uri.getHost(), deadline);
        const Poco::Net::StreamSocket secure(tls);
        tls->handshake();
        m_session = std::make_unique<OutboundHTTPClientSession>(secure);
    }
    // The session gets the per-wait time-out. Attachments are kept only now: on an earlier throw
    // the local vector lets go of the socket as the stack unwinds.
    m_session->setTimeout(m_timeout);
    m_attachments = std::move(attachments);
}

std::ostream& KavroHTTPClientSession::sendRequest(boost::shared_ptr<Poco::Net::HTTPRequest> request)
{
    return sendRequest(*request);
}

// Worked example: with no deadline set and a 25 s time-out, the exchange ends at now + 25 s. With
// a zero time-out and no deadline, end stays at the maximum, so the exchange has no overall end.
// The lambda repeats cancelled() on a copy of the owner pointer, so the deadline can check for
// cancels without the session.
std::ostream& KavroHTTPClientSession::sendRequest(Poco::Net::HTTPRequest& request)
{
    // The exchange ends one time-out from now, unless the owner set its end.
    auto end = m_deadline;
    if (end == std::chrono::steady_clock::time_point::max() && m_timeout > 0)
        end = std::chrono::steady_clock::now() + std::chrono::microseconds(m_timeout.totalMicroseconds());
    ConnectionCanceller* const owner = m_canceller;
    // The owner's canceller outlives the session and its socket.
    connect(std::make_shared<const ExchangeDeadline>(
        end, m_timeout, [owner] { return allCancelled() || (owner && owner->cancelled()); }));
    // The URI's host and port fill in "Host" only when the request has none, and keep-alive off
    // marks the request "Connection: close".
    if (!request.has(Poco::Net::HTTPRequest::HOST))
        request.setHost(m_uri.getHost(), m_uri.getPort());
    if (!m_keepAlive)
        request.setKeepAlive(false);
    return m_session->sendRequest(request);
}

// m_session exists only after a sendRequest whose connect succeeded; otherwise this throws
// IllegalStateException.
std::istream& KavroHTTPClientSession::receiveResponse(Poco::Net::HTTPResponse& response)
{
    if (!m_session)
        throw Poco::IllegalStateException("no request was sent");
    return m_session->receiveResponse(response);
}

// Content-Length is set only for a non-empty body. A non-2xx status throws inside the try, e.g.
// 404 logs "status: 404" and gives false. Only Poco::Exception is caught; other exception types
// pass to the caller.
bool KavroHTTPClientSession::post(const Poco::URI& uri, const std::string& body, const std::string& contentType)
{
    try
    {
        auto request = createRequest(Poco::Net::HTTPRequest::HTTP_POST, uri.getPathAndQuery());
        if (!body.empty())
            request->setContentLength(static_cast<std::streamsize>(body.size()));
        request->setContentType(contentType);
        std::ostream& out = sendRequest(request);
        if (!body.empty())
            out << body;

        Poco::Net::HTTPResponse response;
        std::istream& in = receiveResponse(response);
        const int status = static_cast<int>(response.getStatus());
        if (!isSuccessStatus(status))
            throw Poco::Exception(Poco::format("status: %?d", status), 0);
        const std::string answer = readBoundedAnswer(in, kStatusAnswerMaxBytes);
        poco_trace_f2(logger(), "POST response code %?d: %s", status, answer);
        return true;
    }
    catch (const Poco::Exception& e)
    {
        poco_debug_f4(logger(), "Cannot send the POST request to server '%s', %s: '%s' '%s'", uriForLog(uri),
                      std::string(e.className()), e.message(), e.displayText());
    }
    return false;
}

// Any received answer counts as success whatever its status. A failed send, head or bounded read
// is logged and gives false, leaving body as it was.
bool KavroHTTPClientSession::get(const Poco::URI& uri, std::string& body)
{
    try
    {
        sendRequest(createRequest(Poco::Net::HTTPRequest::HTTP_GET, uri.getPathAndQuery()));
        Poco::Net::HTTPResponse response;
        std::istream& in = receiveResponse(response);
        body = readBoundedAnswer(in, kStatusAnswerMaxBytes);
        return true;
    }
    catch (const Poco::Exception&)
    {
        poco_debug_f1(logger(), "Cannot send the GET request to server %s", uriForLog(uri));
    }
    return false;
}

// Both ends are included: 200 and 299 give true, while 199 and 300 give false.
bool isSuccessStatus(int status)
{
    return status >= 200 && status <= 299;
}

std::string uriForLog(const Poco::URI& uri)
{
    Poco::URI shown(uri);
    shown.setUserInfo("");
    return shown.toString();
}
