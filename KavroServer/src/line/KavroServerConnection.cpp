/*
 * Serves one accepted TCP connection. run peeks at the first bytes and routes the connection:
 * plain HTTP requests go to a keep-alive HTTP connection, "GET /ws" goes to a WebSocket session,
 * and everything else goes to the line protocol. The line loop reads one message at a time,
 * decodes it through a lazily built command encryptor, and dispatch picks a handler by the
 * command's prefix. m_running is the shared flag that QUIT, a closed peer, an EOF peek or process
 * shutdown clears to end the loop. The destructor releases the packet-loss result, the admission
 * registration and the socket's use record.
 */
#include "line/KavroServerConnection.h"

#include "admission/ConnectionWrapper.h"
#include "app/AllocatorThreadCacheOff.h"
#include "app/KavroServer.h"
#include "app/KavroTools.h"
#include "http/KavroRequestHandlerFactory.h"
#include "http/KavroWebSocket.h"
#include "line/AESEncryptor.h"
#include "line/ConnectionEnd.h"
#include "line/LineText.h"
#include "line/CommandEncryptionKey.h"
#include "logging/HttpLoggerContext.h"
#include "netext/KavroDialogSocket.h"
#include "netext/KavroHTTPServerConnection.h"
#include "netext/SocketPeek.h"
#include "netext/ThreadSanitizerSync.h"

#include "KavroSuite/CommandEncryption.h"
#include "KavroSuite/Posix/ThreadFactory.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>

#include <boost/make_shared.hpp>

#include <ctime>
#include <memory>
#include <vector>

const char* const KavroServerConnection::ADMIN_PASSWORD_KEY = "KavroServer.adminPassword";

namespace
{
// Used only to recognise a plain HTTP request by the method at the start of the peeked bytes.
const char* const HTTP_METHODS[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "PATCH"};
// Seven bytes is the length of "GET /ws", the longest prefix tested; "CONNECT" and "OPTIONS" also
// use all seven.
const std::size_t SNIFF_LENGTH = 7;

boost::shared_ptr<Kavro::CommandEncryptor> makeCommandEncryptor()
{
    // The current time in seconds and the configured key are passed to the constructor. The AES
    // cipher is attached afterwards through setEncryptor, not passed in.
    auto encryptor = boost::make_shared<Kavro::CommandEncryptor>(
        boost::shared_ptr<Kavro::IEncryptor>(), boost::make_shared<Kavro::Posix::ThreadFactory>(),
        static_cast<unsigned int>(std::time(nullptr)), CommandEncryptionKey::configured());
    encryptor->setEncryptor(boost::make_shared<AESEncryptor>());
    return encryptor;
}

Poco::Net::HTTPServerParams::Ptr makeHttpParams(const Poco::Net::StreamSocket& socket)
{
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    // The HTTP session uses the socket's receive timeout, so an HTTP client is waited on as long
    // as a line-protocol client.
    params->setTimeout(socket.getReceiveTimeout());
    return params;
}
} // namespace

KavroServerConnection::KavroServerConnection(KavroServer& server, Poco::Net::StreamSocket socket,
                                             const std::string& clientAddress, unsigned short port,
                                             boost::shared_ptr<ConnectionWrapper> wrapper)
    : Poco::Net::TCPServerConnection(socket)
    , IpStatsSession(server, clientAddress)
    , m_server(server)
    , m_port(port)
    , m_connectionWrapper(std::move(wrapper))
    , m_requestHandlerFactory(new KavroRequestHandlerFactory(server))
    , m_descriptor(socket.impl()->sockfd())
{
}

// The connection keeps the TLS socket implementation: only the handle type differs.
KavroServerConnection::KavroServerConnection(KavroServer& server, const Poco::Net::SecureStreamSocket& socket,
                                             const std::string& clientAddress, unsigned short port,
                                             boost::shared_ptr<ConnectionWrapper> wrapper)
    : KavroServerConnection(server, Poco::Net::StreamSocket(socket), clientAddress, port, std::move(wrapper))
{
}

Kavro::CommandEncryptor& KavroServerConnection::commandEncryptor() const
{
    // Built on first use, so a connection served only as HTTP or WebSocket never creates one;
    // m_commandEncryptor must be mutable for this const accessor.
    if (!m_commandEncryptor)
        m_commandEncryptor = makeCommandEncryptor();
    return *m_commandEncryptor;
}

KavroServerConnection::~KavroServerConnection()
{
    try
    {
        poco_trace(logger(), "Cleanup");
        // A non-empty guid means this connection left a packet-loss result with the server;
        // clearing it here keeps the result from outliving the connection.
        if (!m_plossGuid.empty())
            m_server.clearPacketLossResult(m_plossGuid);
        if (m_connectionWrapper)
            m_connectionWrapper->unregister();
        socketUseEnded(socket().impl());
    }
    catch (...)
    {
        // Nothing may leave a destructor.
    }
}

std::string KavroServerConnection::peerText() const
{
    return m_peerAddress.toString();
}

void KavroServerConnection::run()
{
    m_server.displayShortStats();
    endOnDisconnect([this] {
        // The peer address and host are stored once, so peerText reads the stored value and does
        // not query the socket again.
        m_peerAddress = socket().peerAddress();
        m_peerHost = m_peerAddress.host().toString();
        poco_debug(logger(), Poco::format("Connection from %s on port %hu", peerText(), m_port));

        char head[SNIFF_LENGTH];
        // Peeking leaves the bytes in the socket, so whichever handler is chosen reads the request
        // from its start. If fewer than seven bytes are peeked, the HTTP checks are skipped and
        // the line protocol is used.
        const int peeked = SocketPeek::peekBytes(socket(), head, static_cast<int>(SNIFF_LENGTH), 0);
        if (peeked == static_cast<int>(SNIFF_LENGTH))
        {
            const std::string start(head, SNIFF_LENGTH);
            // Tested before the method list, because "GET /ws" also starts with "GET" and would
            // otherwise be served as plain HTTP.
            if (starts_with(start, "GET /ws"))
            {
                responseWebSocket(socket());
                return;
            }
            for (const char* method : HTTP_METHODS)
            {
                if (starts_with(start, method))
                {
                    responseHttp(socket());
                    return;
                }
            }
        }

        KavroDialogSocket reader(socket());
        std::string lastInput;
        // A first byte of '<' marks a raw block rather than a line command, and the whole first
        // receive is consumed. A policy-file request is answered and the session ends; any other
        // block gets an error reply and the line loop follows.
        if (reader.peek() == '<')
        {
            std::vector<char> block(KavroDialogSocket::RECEIVE_BUFFER_SIZE);
            const int received = reader.receiveRawBytes(block.data(), static_cast<int>(block.size()));
            if (received < 1)
            {
                poco_debug(logger(), "remote connection was closed");
                m_running = false;
                return;
            }
            const std::string text(block.data(), static_cast<std::size_t>(received));
            poco_trace(logger(), "Input: " + loggableInput(text));
            // Kept so the disconnect log can show this block even if no line follows.
            lastInput = text;
            if (starts_with(text, "<policy-file-request/>"))
            {
                responsePolicyFileRequest(reader, text);
                m_running = false;
            }
            else
            {
                responseError(reader);
            }
        }
        // Also reached after a policy-file answer. m_running is then false, so the loop body is
        // skipped and only the disconnect is logged.
        handleConnection(reader, lastInput);
    });
}

void KavroServerConnection::handleConnection(KavroDialogSocket& socket, std::string& lastInput)
{
    // This thread serves the session until it ends, mostly waiting.
    const AllocatorThreadCacheOff cacheOff;
    try
    {
        std::string line;
        while (m_running)
        {
            // Clearing the flag does not skip this pass: the message is still read and dispatched,
            // and the check after dispatch ends the loop.
            if (KavroTools::areThreadsExit())
                m_running = false;
            // An EOF peek likewise only clears the flag, and this pass still calls receiveMessage
            // before the loop condition is tested again.
            if (socket.peek() == KavroDialogSocket::EOF_CHAR)
            {
                poco_debug(logger(), "peek received EOF_CHAR");
                m_running = false;
            }
            if (!socket.receiveMessage(line))
            {
                poco_debug(logger(), "receiveMessage returned false; connection was closed");
                poco_debug(logger(), "Last Input: " + loggableInput(lastInput));
                m_running = false;
                break;
            }
            // The raw length and the line-ending length are taken before decoding; they go only to
            // the UPLOAD handler, which so gets the size as received rather than the decoded size.
            const int64_t lineLength = static_cast<int64_t>(line.size());
            const int lineEndLength = socket.lastLineEndLength();
            const std::string decoded =
                commandEncryptor().deobfuscate(std::vector<char>(line.begin(), line.end()), true);
            // An encrypted line with no cipher attached cannot be decoded, so it is refused and
            // the loop waits for the next line instead of dispatching.
            if (commandEncryptor().isEncrypted() && !commandEncryptor().getEncryptor())
            {
                responseError(socket);
                continue;
            }
            poco_trace(logger(), "Input: " + loggableInput(decoded));
            lastInput = decoded;

            dispatch(socket, decoded, lineLength, lineEndLength);

            // Checked after each command, so a shutdown ends the session between commands rather
            // than in the middle of one.
            if (KavroTools::areThreadsExit())
                break;
        }
        poco_debug(logger(), "Normal Disconnect " + peerText());
    }
    catch (const Poco::Net::NetException& e)
    {
        // The three handlers differ only in their label and all end the session at information
        // level; any other exception type propagates out of handleConnection.
        logger().information("Disconnect NetException: " + e.displayText());
    }
    catch (const Poco::IOException& e)
    {
        logger().information("Disconnect IOException: " + e.displayText());
    }
    catch (const Poco::Exception& e)
    {
        logger().information("Disconnect Exception: " + e.displayText());
    }
}

void KavroServerConnection::dispatch(KavroDialogSocket& socket, const std::string& line, int64_t lineLength,
                                     int lineEndLength)
{
    // The first matching prefix wins. Matching is byte-exact and case-sensitive, and some prefixes
    // need a trailing blank, so a bare "PING" matches none and goes to refuseLine.
    if (starts_with(line, "HI"))
        responseHi(socket, line);
    else if (starts_with(line, "SERVERID"))
        responseServerId(socket);
    else if (starts_with(line, "CAPABILITIES"))
        responseCapabilities(socket);
    else if (starts_with(line, "PING "))
        responsePing(socket);
    else if (starts_with(line, "PLOSS"))
        responsePloss(socket);
    else if (starts_with(line, "INITPLOSS"))
        responseInitPloss(socket);
    else if (starts_with(line, "ME "))
    {
        // Only the first packet-loss record of a connection comes from ME.
        if (m_plossGuid.empty())
            responseMe(socket, line);
    }
    else if (starts_with(line, "GETIP"))
        responseYourIp(socket);
    else if (starts_with(line, "UPTIME"))
        responseUptime(socket);
    else if (starts_with(line, "TRACEROUTE "))
        responseTraceroute(socket, line);
    else if (starts_with(line, "ADMIN "))
        responseAdmin(socket, line);
    else if (starts_with(line, "UPLOAD_STATS "))
        responseUploadStats(socket, line);
    else if (starts_with(line, "UPLOAD "))
        responseUpload(socket, line, lineLength, lineEndLength);
    else if (starts_with(line, "DOWNLOAD "))
        responseDownload(socket, line);
    else if (starts_with(line, "QUIT"))
        m_running = false;
    else
        refuseLine(socket);
}


// --- HTTP hand-overs ----------------------------------------------------------

void KavroServerConnection::responseHttp(Poco::Net::StreamSocket& socket)
{
    // The HTTP connection is kept as a member so the keep-alive loop can continue serving it later
    // through onArrival and resume.
    m_http = std::make_unique<KavroHTTPServerConnection>(socket, makeHttpParams(socket), m_requestHandlerFactory);
    serveHttp();
}

void KavroServerConnection::responseWebSocket(Poco::Net::StreamSocket& socket)
{
    // This thread serves the session until it ends, mostly waiting.
    const AllocatorThreadCacheOff cacheOff;
    Poco::Net::HTTPServerParams::Ptr params = makeHttpParams(socket);
    // These objects parse the upgrade request the way Poco's HTTP server does, so the User-Agent
    // can be checked before any WebSocket handshake.
    Poco::Net::HTTPServerSession session(socket, params);
    Poco::Net::HTTPServerResponseImpl response(session);
    Poco::Net::HTTPServerRequestImpl request(response, session, params.get());
    response.setVersion(request.getVersion());

    // A missing header raises NotFoundException and ends the connection unanswered.
    const std::string userAgent = request.get("User-Agent");

    // Allowed agents get the WebSocket session; any other agent gets an empty 500 answer, which is
    // written to the access log.
    if (m_server.isUserAgentAllowed(userAgent))
    {
        try
        {
            // Handshake and the whole command loop.
            KavroWebSocket webSocket(m_server, request, response);
        }
        catch (const Poco::Net::WebSocketException& e)
        {
            // Not a WebSocket handshake the framework accepts: say so in HTTP.
            if (!response.sent())
            {
                response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
                response.setKeepAlive(false);
                response.setContentLength(0);
                response.send().flush();
            }
            // Rethrown after the 400 answer, so the connection still ends through the error path.
            throw;
        }
        // The WebSocket has the connection's socket; the session must not close it.
        session.detachSocket();
        return;
    }

    // A byte count of 0 makes the logged size 0 rather than the announced length. The logger
    // context writes its record when it leaves scope, after the response below has been sent.
    const std::string sessionText;
    const long bytes = 0;
    HttpLoggerContext accessLog(request, response, sessionText, bytes);
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
    response.setContentLength(0);
    response.send().flush();
}
