/*
 * Runs one WebSocket test session on a connection whose HTTP request asked for an upgrade. The
 * constructor answers the handshake itself and passes any frame bytes that came with the request
 * head to the frame reader. It then runs the whole session in doWork before it returns. doWork
 * reads one command frame at a time, and dispatch answers it by its text prefix. Each command's
 * status and byte count feed that command's log record, and the session totals feed one record for
 * the whole session. Setting m_shutdown (close, upload-stats series, cut-short upload) ends the
 * loop after the current command.
 */
#include "http/KavroWebSocket.h"

#include "app/KavroServer.h"
#include "app/KavroTools.h"
#include "app/LogText.h"
#include "app/Version.h"
#include "line/LineText.h"
#include "session/UploadStatsSeries.h"
#include "logging/HttpLoggerContext.h"
#include "logging/WebSocketLoggerContext.h"
#include "netext/sending/BodySend.h"
#include "netext/httpserver/KavroHTTPServerRequest.h"
#include "netext/httpserver/KavroHTTPServerResponse.h"
#include "netext/sockets/WatchedReceives.h"

#include <Poco/Format.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocketImpl.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>

#include <algorithm>

namespace
{
// Frame flags: the final-fragment bit and the opcode.
constexpr int kFinalText = 0x81;
constexpr int kFinalBinary = 0x82;
// A fragmented binary message: the first frame carries the binary opcode without the final bit,
// later frames opcode 0 (continuation), and only the last one has the final bit.
constexpr int kFirstBinaryFragment = 0x02;
constexpr int kMiddleFragment = 0x00;
constexpr int kLastFragment = 0x80;
} // namespace

// Shared by all sessions; the pre-increment in the constructor numbers them 1, 2, 3 and so on
// across threads, for the log lines.
std::atomic<uint32_t> KavroWebSocket::s_counter{0};

detail::ConnectionSocket::ConnectionSocket(const Poco::Net::StreamSocket& socket, int maxPayload,
                                           std::size_t commandLength)
    : m_frames(socket)
    , m_reader(socket, maxPayload, commandLength)
{
}

// Base order matters: ConnectionSocket is built first, so m_reader already exists when
// acceptUpgrade hands it the early bytes.
KavroWebSocket::KavroWebSocket(KavroServer& server, KavroHTTPServerRequest& request, KavroHTTPServerResponse& response,
                               RecentBody& recentBody)
    : detail::ConnectionSocket(request.session().socket(), MAX_FRAME_PAYLOAD, COMMAND_TEXT_LENGTH)
    , Poco::Net::WebSocket(acceptUpgrade(request, response, m_reader))
    , m_server(server)
    , m_recentBody(recentBody)
    , m_sessionNumber(++s_counter)
    , m_peerHost(request.clientAddress().host().toString())
{
    // The whole session runs here, so the constructor returns only when the session has ended or
    // an exception leaves doWork.
    doWork(request, response);
}

Poco::Net::StreamSocket KavroWebSocket::acceptUpgrade(KavroHTTPServerRequest& request,
                                                      KavroHTTPServerResponse& response, WebSocketFrameReader& reader)
{
    // The framework's own checks and answer, on the server's own request
    // and response objects.
    if (!request.hasToken("Connection", "upgrade") || Poco::icompare(request.get("Upgrade", ""), "websocket") != 0)
        throw Poco::Net::WebSocketException("No WebSocket handshake", WS_ERR_NO_HANDSHAKE);
    const std::string version = request.get("Sec-WebSocket-Version", "");
    if (version.empty())
        throw Poco::Net::WebSocketException("Missing Sec-WebSocket-Version in handshake request",
                                            WS_ERR_HANDSHAKE_NO_VERSION);
    // Any version but the one supported is refused, and the exception carries the version the
    // client asked for.
    if (version != WEBSOCKET_VERSION)
        throw Poco::Net::WebSocketException("Unsupported WebSocket version requested", version,
                                            WS_ERR_HANDSHAKE_UNSUPPORTED_VERSION);
    // Surrounding whitespace is dropped before the key is checked and turned into
    // Sec-WebSocket-Accept.
    const std::string key = Poco::trim(request.get("Sec-WebSocket-Key", ""));
    if (key.empty())
        throw Poco::Net::WebSocketException("Missing Sec-WebSocket-Key in handshake request", WS_ERR_HANDSHAKE_NO_KEY);

    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_SWITCHING_PROTOCOLS);
    response.set("Upgrade", "websocket");
    response.set("Connection", "Upgrade");
    response.set("Sec-WebSocket-Accept", computeAccept(key));
    // The 101 head goes out without a body length, since frames follow it on the same connection.
    response.setContentLength(Poco::Net::HTTPResponse::UNKNOWN_CONTENT_LENGTH);
    // Flushed at once so the client has the whole head before any frame is answered.
    response.send().flush();

    KavroHTTPServerSession& session = request.session();
    // Frames the client sent right behind its head came in with it.
    std::string early;
    char block[4096];
    // bufferedBytes counts bytes the session already read past the request head; if they were not
    // drained here, those frames would never reach the reader.
    while (session.bufferedBytes() > 0)
    {
        const int n = session.readRaw(block, static_cast<int64_t>(sizeof block));
        // A failed read stops the copy, keeping what was gathered so far.
        if (n <= 0)
            break;
        early.append(block, static_cast<std::size_t>(n));
    }
    reader.takeFirst(std::move(early));
    // The WebSocket's implementation shares the connection's (it never
    // closes it); the socket made here owns it from the start.
    auto* const socket = static_cast<Poco::Net::StreamSocketImpl*>(session.socket().impl());
    // The false argument means the server's own frames are sent unmasked.
    return Poco::Net::StreamSocket(new Poco::Net::WebSocketImpl(socket, session, false));
}

KavroWebSocket::~KavroWebSocket() = default;

void KavroWebSocket::doWork(KavroHTTPServerRequest& request, KavroHTTPServerResponse& response)
{
    Poco::Logger& log = logger();
    poco_debug(log, Poco::format("[%?d] WebSocket connection established.", m_sessionNumber));
    // Lives for the whole session and is given m_guid and m_bytesTotal, which the session fills in
    // as it goes.
    const HttpLoggerContext sessionRecord(request, response, m_guid, m_bytesTotal);
    try
    {
        for (;;)
        {
            WebSocketFrameReader::Frame frame;
            // The loop waits through m_recentBody before the next command only once no handshake
            // bytes are left to read.
            if (!m_reader.holdsEarlyBytes())
                m_recentBody.awaitNextCommand(m_frames.socket());
            bool received = false;
            {
                // A frame that begins while the last body's bytes are
                // queued leaves that body's deadline running.
                const WatchedReceives watched(m_frames.socket(), m_recentBody.commandWatch(m_frames.socket()));
                // The watch covers this single receive and ends before the command is answered.
                received = m_reader.receive(frame);
            }
            // The client ended the stream between messages: nothing is
            // answered, the session is over.
            if (!received || KavroTools::areThreadsExit())
                break;
            if (log.debug())
                log.debug(Poco::format("[%?d] Frame received (length=%?d, flags=0x%?x): [%s]", m_sessionNumber,
                                       frame.length, frame.flags, escapeForLog(frame.head)));

            // Reset per command, so the command's log record holds only this command's bytes and
            // status (400 when responseError runs).
            m_frameBytes = 0;
            m_status = "200";
            {
                const WebSocketLoggerContext commandRecord(request, frame.head, m_guid, m_status, m_frameBytes);
                dispatch(frame);
            }
            // An empty frame also ends the session, after its answer: it matches no prefix, so it
            // gets ERROR unless it is a close.
            if (m_shutdown || frame.length < 1 || KavroTools::areThreadsExit())
                break;
        }
    }
    catch (const WebSocketProtocolViolation& violation)
    {
        // Closes with a protocol-error status, and the session ends.
        refuseFrame(violation);
    }
    catch (const Poco::Net::WebSocketException& e)
    {
        // Other WebSocket errors are only logged; exceptions of any other type leave doWork and
        // the constructor.
        log.log(e);
    }
    poco_debug(log, Poco::format("[%?d] WebSocket connection closed.", m_sessionNumber));
}

void KavroWebSocket::dispatch(const WebSocketFrameReader::Frame& frame)
{
    const std::string& text = frame.head;
    const int flags = frame.flags;
    // Prefixes are tried in this order; "HI" has no space, so any text starting with HI matches. A
    // close frame counts only when its payload starts with none of them, and anything else gets
    // ERROR.
    if (starts_with(text, "HI"))
        responseHi(text);
    else if (starts_with(text, "SERVERID"))
        responseServerId();
    else if (starts_with(text, "CAPABILITIES"))
        responseCapabilities();
    else if (starts_with(text, "PING "))
        responsePing();
    else if (starts_with(text, "GETIP"))
        responseGetIP();
    else if (starts_with(text, "UPTIME"))
        responseUptime();
    else if (starts_with(text, "UPLOAD_STATS "))
        responseUploadStats(text);
    else if (starts_with(text, "UPLOAD "))
        responseUpload(frame);
    else if (starts_with(text, "DOWNLOAD "))
        responseDownload(text);
    else if ((flags & WebSocketFrameBits::OPCODE) == Poco::Net::WebSocket::FRAME_OP_CLOSE)
        doShutdown();
    else
        responseError();
}

// --- frames ---------------------------------------------------------------------

int KavroWebSocket::sendFrame(const void* buffer, int length, int flags, BodySend* body)
{
    // Counted before the send, whatever the send returns.
    incrementWritten(length);
    return m_frames.send(buffer, length, flags, body);
}

int KavroWebSocket::sendText(const std::string& text)
{
    return sendFrame(text.data(), static_cast<int>(text.size()), kFinalText);
}

void KavroWebSocket::doShutdown()
{
    m_shutdown = true;
    // Poco's shutdown sends a close frame; m_shutdown makes doWork stop after the current command.
    shutdown();
}

void KavroWebSocket::refuseFrame(const WebSocketProtocolViolation& violation)
{
    poco_information(logger(), Poco::format("[%?d] WebSocket protocol error: %s; closing the session.",
                                            m_sessionNumber, std::string(violation.what())));
    m_shutdown = true;
    try
    {
        shutdown(Poco::Net::WebSocket::WS_PROTOCOL_ERROR, std::string());
    }
    catch (const Poco::Exception&)
    {
        // The client may be gone already; the session ends either way.
    }
}

void KavroWebSocket::incrementWritten(int64_t bytes)
{
    // Adds to both the current command's total and the session's; upload fragments also pass
    // through here, so these totals include received bytes.
    m_frameBytes += bytes;
    m_bytesTotal += bytes;
}

// --- commands -------------------------------------------------------------------

void KavroWebSocket::responseHi(const std::string& text)
{
    const Poco::StringTokenizer words(text, " ");
    // A GUID is taken only from a second word of exactly 36 characters; otherwise m_guid keeps its
    // earlier value, and HELLO is sent either way.
    if (words.count() >= 2 && words[1].size() == 36)
        m_guid = words[1];
    sendText("HELLO " + Version::full());
}

void KavroWebSocket::responseServerId()
{
    sendText("SERVERID " + m_server.getServerInstanceId().toString());
}

void KavroWebSocket::responseCapabilities()
{
    const std::vector<std::string> names = m_server.getCapabilities();
    // Example: names "a" and "b" give "CAPABILITIES a b"; no names give "CAPABILITIES " with
    // nothing after the space.
    sendText("CAPABILITIES " + Poco::cat(std::string(" "), names.begin(), names.end()));
}

void KavroWebSocket::responsePing()
{
    // PONG carries the server clock in milliseconds and, unlike HELLO, SERVERID and CAPABILITIES,
    // ends in a line feed.
    sendText(Poco::format("PONG %?d\n", KavroTools::nowMilliseconds()));
}

void KavroWebSocket::responseGetIP()
{
    sendText("YOURIP " + m_peerHost + "\n");
}

void KavroWebSocket::responseUptime()
{
    // Whole seconds, cast to int.
    sendText(Poco::format("UPTIME %?d\n", static_cast<int>(m_server.uptime().totalSeconds())));
}

void KavroWebSocket::responseUploadStats(const std::string& text)
{
    UploadStatsRequest request;
    // Upload statistics need a GUID from an earlier HI; without one, or when the command does not
    // parse, the answer is ERROR and the session goes on.
    if (m_guid.empty() || !parseUploadStatsCommand(Poco::StringTokenizer(text, " "), false, request))
    {
        responseError();
        return;
    }
    // Each line goes out as its own text frame; the callback always returns true and ignores its
    // second argument.
    streamUploadStats(m_server, m_guid, request, [this](const std::string& line, bool) {
        sendText(line);
        return true;
    });
    // The series is over: the server ends the session.
    doShutdown();
}

void KavroWebSocket::responseUpload(const WebSocketFrameReader::Frame& command)
{
    // Counted before anything is read, so an upload that is cut short still counts as the
    // session's first transfer.
    countFirstTransfer();
    requestTraceroute();
    // The command frame is the upload's first fragment.
    int64_t total = command.length;
    m_server.recordUploadedBytes(m_guid, static_cast<uint64_t>(command.length), m_peerHost);
    int flags = command.flags;
    // Fragments of any length, empty ones included, until the final one.
    while ((flags & WebSocketFrameBits::FINAL) == 0)
    {
        WebSocketFrameReader::Frame fragment;
        if (!m_reader.receive(fragment))
        {
            // The client ended the stream inside the message: an upload cut
            // short is no upload and gets no answer, as over the line
            // protocol; the session is over.
            poco_debug(logger(), Poco::format("[%?d] Upload cut short by the end of the stream.", m_sessionNumber));
            m_shutdown = true;
            return;
        }
        poco_debug(logger(), Poco::format("[%?d] Continued frame received (length=%?d, flags=0x%?x).", m_sessionNumber,
                                          fragment.length, fragment.flags));
        if ((fragment.flags & WebSocketFrameBits::CONTROL) != 0)
        {
            // A close inside the message is answered and ends the session;
            // other control frames are no part of the upload.
            if ((fragment.flags & WebSocketFrameBits::OPCODE) == Poco::Net::WebSocket::FRAME_OP_CLOSE)
            {
                doShutdown();
                return;
            }
            continue;
        }
        // Only data fragments update flags, so only their final bit ends the loop.
        flags = fragment.flags;
        total += fragment.length;
        m_server.recordUploadedBytes(m_guid, static_cast<uint64_t>(fragment.length), m_peerHost);
        incrementWritten(fragment.length);
    }
    // Example: a 100-byte command frame followed by fragments of 1000 and 500 bytes, the last one
    // final, is answered with OK 1600 and the time in milliseconds.
    sendText(Poco::format("OK %?d %?d\n", total, KavroTools::nowMilliseconds()));
}

void KavroWebSocket::responseDownload(const std::string& text)
{
    // doWork does not catch this, so it ends the session and leaves the constructor.
    if (g_downloadBuffer == nullptr || g_downloadBufferSize < 1)
        throw Poco::IllegalStateException("the download block has not been generated");
    const Poco::StringTokenizer words(text, " ");
    Poco::Int64 size = 0;
    Poco::Int64 parsed = 0;
    // A missing or unparsable size leaves 0, which is answered with ERROR below.
    if (words.count() >= 2 && Poco::NumberParser::tryParse64(words[1], parsed))
        size = parsed;

    // Counted before the size check, so even a refused download marks the session's test as
    // counted.
    countFirstTransfer();
    if (size < 1)
    {
        responseError();
        return;
    }
    requestTraceroute();

    // The frames of the answer within one send deadline: a client that
    // stops reading is let go as on every path.
    BodySend body(m_frames.socket(), &m_recentBody);
    const int64_t block = g_downloadBufferSize;
    // A size that fits in one block goes out as a single final binary frame.
    if (size <= block)
    {
        sendFrame(g_downloadBuffer, static_cast<int>(size), kFinalBinary, &body);
        m_server.recordDownloadedBytes(m_guid, static_cast<uint64_t>(size));
        return;
    }
    // One fragmented binary message: every fragment but the last is a whole block.
    int flags = kFirstBinaryFragment;
    while (size >= 1)
    {
        const int n = static_cast<int>(std::min(size, block));
        poco_debug(logger(),
                   Poco::format("[%?d]   sending frame (length=%?d, flags=0x%?x)", m_sessionNumber, n, flags));
        // Every frame repeats the block from its start.
        sendFrame(g_downloadBuffer, n, flags, &body);
        m_server.recordDownloadedBytes(m_guid, static_cast<uint64_t>(n));
        size -= n;
        // With a 1000-byte block and size 2500: 1000 bytes with 0x02, then 1000 with 0x00 (1000 <
        // 1500), then 500 with 0x80 (1000 < 500 fails). A remainder of exactly one block is sent
        // as the last fragment.
        flags = n < size ? kMiddleFragment : kLastFragment;
    }
}

void KavroWebSocket::responseError()
{
    // Marks the current command's log record as failed.
    m_status = "400";
    sendText("ERROR\n");
}

// --- per-session bookkeeping ------------------------------------------------------

void KavroWebSocket::countFirstTransfer()
{
    // Once per session, judged at the first transfer, so a HI sent later does not change the
    // count.
    if (m_testCounted)
        return;
    if (m_guid.empty())
        m_server.recordUnidentifiedTest();
    m_testCounted = true;
}

void KavroWebSocket::requestTraceroute()
{
    // Once per session, using the GUID known at that moment, which may be empty.
    if (m_tracerouteStarted)
        return;
    m_tracerouteStarted = true;
    m_server.tracerouteInitiate(m_guid, m_peerHost, KavroServer::TEST_TRAFFIC_ORIGINATION, std::string(), nullptr,
                                nullptr);
}
