#include "connection/KavroServerConnection.h"

#include "admission/ConnectionWrapper.h"
#include "app/AllocatorThreadCacheOff.h"
#include "app/KavroServer.h"
#include "app/KavroTools.h"
#include "http/KavroRequestHandlerFactory.h"
#include "http/KavroWebSocket.h"
#include "http/WebSocketUpgrade.h"
#include "line/AESEncryptor.h"
#include "connection/ConnectionEnd.h"
#include "line/LineText.h"
#include "line/CommandEncryptionKey.h"
#include "logging/HttpLoggerContext.h"
#include "netext/deadlines/HeadReceiveTimeout.h"
#include "netext/linereader/KavroDialogSocket.h"
#include "netext/httpserver/KavroHTTPServerConnection.h"
#include "netext/httpserver/KavroHTTPServerRequest.h"
#include "netext/httpserver/KavroHTTPServerResponse.h"
#include "netext/httpserver/KavroHTTPServerSession.h"
#include "netext/httpserver/RequestHeadReading.h"
#include "netext/httpserver/SessionSocketRelease.h"
#include "netext/sockets/SocketPeek.h"
#include "netext/sockets/WatchedReceives.h"
#include "netext/shared/ThreadSanitizerSync.h"

#include "KavroSuite/CommandEncryption.h"
#include "KavroSuite/Posix/ThreadFactory.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

const char* const KavroServerConnection::ADMIN_PASSWORD_KEY = "KavroServer.adminPassword";

namespace
{
boost::shared_ptr<Kavro::CommandEncryptor> makeCommandEncryptor()
{
    auto encryptor = boost::make_shared<Kavro::CommandEncryptor>(
        boost::shared_ptr<Kavro::IEncryptor>(), boost::make_shared<Kavro::Posix::ThreadFactory>(),
        static_cast<unsigned int>(std::time(nullptr)), CommandEncryptionKey::configured());
    encryptor->setEncryptor(boost::make_shared<AESEncryptor>());
    return encryptor;
}

Poco::Net::HTTPServerParams::Ptr makeHttpParams(const Poco::Net::StreamSocket& socket)
{
    Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
    params->setTimeout(socket.getReceiveTimeout());
    return params;
}
} // namespace

KavroServerConnection::KavroServerConnection(KavroServer& server, const Poco::Net::StreamSocket& socket,
                                             const std::string& clientAddress, unsigned short port,
                                             boost::shared_ptr<ConnectionWrapper> wrapper,
                                             ConnectionCapacity::Claim room)
    : Poco::Net::TCPServerConnection(socket)
    , m_server(server)
    , m_addressCount(std::make_shared<IpStatsSession>(server, clientAddress, std::move(room)))
    , m_port(port)
    , m_connectionWrapper(std::move(wrapper))
    , m_requestHandlerFactory(new KavroRequestHandlerFactory(server))
    , m_descriptor(socket.impl()->sockfd())
{
}

KavroServerConnection::KavroServerConnection(KavroServer& server, const Poco::Net::SecureStreamSocket& socket,
                                             const std::string& clientAddress, unsigned short port,
                                             boost::shared_ptr<ConnectionWrapper> wrapper,
                                             ConnectionCapacity::Claim room)
    : KavroServerConnection(server, Poco::Net::StreamSocket(socket), clientAddress, port, std::move(wrapper),
                            std::move(room))
{
}

Kavro::CommandEncryptor& KavroServerConnection::commandEncryptor() const
{
    if (!m_commandEncryptor)
        m_commandEncryptor = makeCommandEncryptor();
    return *m_commandEncryptor;
}

KavroServerConnection::~KavroServerConnection()
{
    // Ended (end()) before: what remains are the handles of a closed socket.
    socketUseEnded(socket().impl());
}

std::string KavroServerConnection::peerText() const
{
    return m_peerAddress.toString();
}

void KavroServerConnection::run()
{
    m_server.displayShortStats();
    endOnDisconnect([this] {
        m_peerAddress = socket().peerAddress();
        m_peerHost = m_peerAddress.host().toString();
        poco_debug(logger(), Poco::format("Connection from %s on port %hu", peerText(), m_port));

        const Sniffed first = sniff();
        if (first.protocol == FirstBytes::Protocol::WebSocket)
        {
            responseWebSocket(socket(), first.at);
            return;
        }
        if (first.protocol == FirstBytes::Protocol::Http)
        {
            responseHttp(socket(), first.at);
            return;
        }

        KavroDialogSocket reader(socket());
        std::string lastInput;
        std::optional<Clock::time_point> firstLineBegun = first.at;
        if (reader.peek() == '<')
        {
            firstLineBegun.reset(); // what comes next begins no line yet
            std::string text;
            if (!receiveMarkup(reader, first.at, text))
            {
                poco_debug(logger(), "remote connection was closed");
                m_running = false;
                return;
            }
            poco_trace(logger(), "Input: " + loggableInput(text));
            lastInput = text;
            if (FirstBytes::classifyMarkup(text) == FirstBytes::Markup::PolicyRequest)
            {
                responsePolicyFileRequest(reader, text);
                m_running = false;
            }
            else
            {
                responseError(reader);
            }
        }
        handleConnection(reader, lastInput, firstLineBegun);
    });
}

KavroServerConnection::Sniffed KavroServerConnection::sniff()
{
    char head[FirstBytes::LONGEST];
    int peeked = SocketPeek::peekBytes(socket(), head, static_cast<int>(sizeof(head)), 0);
    // Inside TLS the first bytes come out once their record is whole: the
    // head's time runs from the record's first byte.
    Sniffed first{FirstBytes::Protocol::Line,
                  m_firstBytesAt.value_or(HeadReceiveTimeout::receivedBegunAt(socket()))};
    if (peeked <= 0)
        return first; // the peer closed: the line reader meets the end
    const auto seen = [&head](int count) { return std::string_view(head, static_cast<std::size_t>(std::max(count, 0))); };
    first.protocol = FirstBytes::classify(seen(peeked));
    // Each turn adds a byte at least, and LONGEST bytes always decide.
    const HeadReceiveTimeout bound(socket(), first.at, receiveTimeout());
    while (first.protocol == FirstBytes::Protocol::Undecided)
    {
        int more = 0;
        try
        {
            more = SocketPeek::peekMore(socket(), head, static_cast<int>(sizeof(head)), peeked);
        }
        catch (const Poco::Exception& e)
        {
            // Not decided in time. A method and its blank ("GET /") make an
            // HTTP head, which is answered 408 as any head not whole in
            // time; other first bytes end unanswered.
            if (!bound.late(&e) || FirstBytes::atEnd(seen(peeked)) != FirstBytes::Protocol::Http)
                throw;
            first.protocol = FirstBytes::Protocol::Http;
            break;
        }
        if (more <= peeked)
        {
            first.protocol = FirstBytes::atEnd(seen(std::min(more, peeked)));
            break;
        }
        peeked = more;
        first.protocol = FirstBytes::classify(seen(peeked));
    }
    return first;
}

bool KavroServerConnection::receiveMarkup(KavroDialogSocket& reader, Clock::time_point begun, std::string& text)
{
    std::vector<char> block(KavroDialogSocket::RECEIVE_BUFFER_SIZE);
    // Whole within the receive time-out of its first byte, however it
    // trickles in. Each turn adds a byte at least, and the request's length
    // in bytes always decides.
    const HeadReceiveTimeout bound(reader, begun, receiveTimeout());
    do
    {
        const int received = reader.receiveRawBytes(block.data(), static_cast<int>(block.size()));
        if (received < 1)
            return false;
        text.append(block.data(), static_cast<std::size_t>(received));
    } while (FirstBytes::classifyMarkup(text) == FirstBytes::Markup::Undecided);
    return true;
}

void KavroServerConnection::handleConnection(KavroDialogSocket& socket, std::string& lastInput,
                                             std::optional<Clock::time_point> firstLineBegun)
{
    // This thread serves the session until it ends, mostly waiting.
    const AllocatorThreadCacheOff cacheOff;
    try
    {
        std::string line;
        while (m_running)
        {
            if (KavroTools::areThreadsExit())
                m_running = false;
            // With nothing buffered the peek waits for the line's first bytes.
            const bool waited = socket.buffered() == 0;
            if (waited)
                m_recentBody.awaitNextCommand(socket);
            bool received = false;
            {
                // A command that begins while the last body's bytes are
                // queued leaves that body's deadline running.
                const WatchedReceives watched(socket, m_recentBody.commandWatch(socket));
                if (socket.peek() == KavroDialogSocket::EOF_CHAR)
                {
                    poco_debug(logger(), "peek received EOF_CHAR");
                    m_running = false;
                }
                // The line must be whole within the receive time-out of its
                // first byte, however it trickles in; inside TLS that byte
                // came with the first of the record the peek waited for,
                // perhaps long before the record was whole.
                const Clock::time_point begun =
                    firstLineBegun.value_or(waited ? HeadReceiveTimeout::receivedBegunAt(socket) : Clock::now());
                firstLineBegun.reset();
                const HeadReceiveTimeout bound(socket, begun, receiveTimeout());
                received = socket.receiveMessage(line);
            }
            if (!received)
            {
                poco_debug(logger(), "receiveMessage returned false; connection was closed");
                poco_debug(logger(), "Last Input: " + loggableInput(lastInput));
                m_running = false;
                break;
            }
            const int64_t lineLength = static_cast<int64_t>(line.size());
            const int lineEndLength = socket.lastLineEndLength();
            const std::string decoded =
                commandEncryptor().deobfuscate(std::vector<char>(line.begin(), line.end()), true);
            if (commandEncryptor().isEncrypted() && !commandEncryptor().getEncryptor())
            {
                responseError(socket);
                continue;
            }
            poco_trace(logger(), "Input: " + loggableInput(decoded));
            lastInput = decoded;

            dispatch(socket, decoded, lineLength, lineEndLength);

            if (KavroTools::areThreadsExit())
                break;
        }
        poco_debug(logger(), "Normal Disconnect " + peerText());
    }
    catch (const Poco::Net::NetException& e)
    {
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

void KavroServerConnection::responseHttp(Poco::Net::StreamSocket& socket, Clock::time_point headBegun)
{
    m_http = std::make_unique<KavroHTTPServerConnection>(socket, makeHttpParams(socket), m_requestHandlerFactory);
    m_http->headBegunAt(headBegun);
    serveHttp();
}

void KavroServerConnection::responseWebSocket(Poco::Net::StreamSocket& socket, Clock::time_point headBegun)
{
    // This thread serves the session until it ends, mostly waiting.
    const AllocatorThreadCacheOff cacheOff;
    Poco::Net::HTTPServerParams::Ptr params = makeHttpParams(socket);
    KavroHTTPServerSession session(socket, params);
    // The connection's own end closes its socket, after the lifetime cap
    // has been told: the session lets go of it on every path.
    const SessionSocketRelease release(session);
    KavroHTTPServerResponse response(session);
    std::optional<KavroHTTPServerRequest> head;
    const RequestHeadReading reading = readRequestHead(session, response, *params, headBegun, head);
    if (reading.kind == RequestHeadReading::Kind::Closed)
        return;
    // Refused as any HTTP head is; what the peer sent beyond it is not read.
    const Poco::Net::HTTPResponse::HTTPStatus refusal =
        reading.kind == RequestHeadReading::Kind::Refused ? reading.status : upgradeRefusal(*head, head->bodyFraming());
    if (refusal != Poco::Net::HTTPResponse::HTTP_OK)
    {
        answerRefusal(session, refusal);
        return;
    }
    KavroHTTPServerRequest& request = *head;
    response.setVersion(request.getVersion());

    // A missing header raises NotFoundException and ends the connection unanswered.
    const std::string userAgent = request.get("User-Agent");

    if (m_server.isUserAgentAllowed(userAgent))
    {
        try
        {
            // Handshake and the whole command loop.
            KavroWebSocket webSocket(m_server, request, response, m_recentBody);
        }
        catch (const Poco::Net::WebSocketException& e)
        {
            // Not a WebSocket handshake the framework accepts: say so in HTTP.
            if (!response.sent())
                answerRefusal(session, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
            throw;
        }
        return;
    }

    const std::string sessionText;
    const long bytes = 0;
    HttpLoggerContext accessLog(request, response, sessionText, bytes);
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
    response.setKeepAlive(false);
    response.setContentLength(0);
    response.send().flush();
}
