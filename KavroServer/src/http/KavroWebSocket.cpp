#include "http/KavroWebSocket.h"

#include "app/KavroServer.h"
#include "app/KavroTools.h"
#include "app/LogText.h"
#include "app/Version.h"
#include "line/LineText.h"
#include "line/UploadStatsSeries.h"
#include "logging/HttpLoggerContext.h"
#include "logging/WebSocketLoggerContext.h"

#include <Poco/Format.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/NetException.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>

#include <algorithm>

namespace
{
// Frame flags: the final-fragment bit and the opcode.
constexpr int kFinalText = 0x81;
constexpr int kFinalBinary = 0x82;
constexpr int kFirstBinaryFragment = 0x02;
constexpr int kMiddleFragment = 0x00;
constexpr int kLastFragment = 0x80;
constexpr int kFinalBit = 0x80;
constexpr int kOpcodeMask = 0x0F;

// Only the first bytes of a frame name its command.
constexpr int kCommandTextLength = 64;
} // namespace

std::atomic<uint32_t> KavroWebSocket::s_counter{0};

detail::ConnectionSocket::ConnectionSocket(Poco::Net::HTTPServerRequestImpl& request) : m_frames(request.socket()) {}

KavroWebSocket::KavroWebSocket(KavroServer& server, Poco::Net::HTTPServerRequestImpl& request,
                               Poco::Net::HTTPServerResponseImpl& response)
    : detail::ConnectionSocket(request)
    , Poco::Net::WebSocket(request, response)
    , m_server(server)
    , m_sessionNumber(++s_counter)
    , m_peerHost(request.clientAddress().host().toString())
{
    setMaxPayloadSize(MAX_FRAME_PAYLOAD);
    doWork(request, response);
}

KavroWebSocket::~KavroWebSocket() = default;

void KavroWebSocket::doWork(Poco::Net::HTTPServerRequestImpl& request, Poco::Net::HTTPServerResponseImpl& response)
{
    Poco::Logger& log = logger();
    poco_debug(log, Poco::format("[%?d] WebSocket connection established.", m_sessionNumber));
    const HttpLoggerContext sessionRecord(request, response, m_guid, m_bytesTotal);
    Poco::Buffer<char> buffer(0);
    try
    {
        for (;;)
        {
            buffer.resize(0);
            int flags = 0;
            const int length = receiveFrame(buffer, flags);
            if (KavroTools::areThreadsExit())
                break;
            const std::string text =
                length > 0 ? std::string(buffer.begin(), static_cast<std::size_t>(std::min(length, kCommandTextLength)))
                           : std::string();
            if (log.debug())
                log.debug(Poco::format("[%?d] Frame received (length=%?d, flags=0x%?x): [%s]", m_sessionNumber, length,
                                       flags, escapeForLog(text)));

            m_frameBytes = 0;
            m_status = "200";
            {
                const WebSocketLoggerContext commandRecord(request, text, m_guid, m_status, m_frameBytes);
                dispatch(text, flags, buffer, length);
            }
            if (m_shutdown || length < 1 || KavroTools::areThreadsExit())
                break;
        }
    }
    catch (const Poco::Net::WebSocketException& e)
    {
        log.log(e);
    }
    poco_debug(log, Poco::format("[%?d] WebSocket connection closed.", m_sessionNumber));
}

void KavroWebSocket::dispatch(const std::string& text, int flags, Poco::Buffer<char>& buffer, int length)
{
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
        responseUpload(flags, buffer, length);
    else if (starts_with(text, "DOWNLOAD "))
        responseDownload(text);
    else if ((flags & kOpcodeMask) == Poco::Net::WebSocket::FRAME_OP_CLOSE)
        doShutdown();
    else
        responseError();
}

// --- frames ---------------------------------------------------------------------

int KavroWebSocket::sendFrame(const void* buffer, int length, int flags)
{
    incrementWritten(length);
    return m_frames.send(buffer, length, flags);
}

int KavroWebSocket::sendText(const std::string& text)
{
    return sendFrame(text.data(), static_cast<int>(text.size()), kFinalText);
}

void KavroWebSocket::doShutdown()
{
    m_shutdown = true;
    shutdown();
}

void KavroWebSocket::incrementWritten(int64_t bytes)
{
    m_frameBytes += bytes;
    m_bytesTotal += bytes;
}

// --- commands -------------------------------------------------------------------

void KavroWebSocket::responseHi(const std::string& text)
{
    const Poco::StringTokenizer words(text, " ");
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
    sendText("CAPABILITIES " + Poco::cat(std::string(" "), names.begin(), names.end()));
}

void KavroWebSocket::responsePing()
{
    sendText(Poco::format("PONG %?d\n", KavroTools::nowMilliseconds()));
}

void KavroWebSocket::responseGetIP()
{
    sendText("YOURIP " + m_peerHost + "\n");
}

void KavroWebSocket::responseUptime()
{
    sendText(Poco::format("UPTIME %?d\n", static_cast<int>(m_server.uptime().totalSeconds())));
}

void KavroWebSocket::responseUploadStats(const std::string& text)
{
    UploadStatsRequest request;
    if (m_guid.empty() || !parseUploadStatsCommand(Poco::StringTokenizer(text, " "), false, request))
    {
        responseError();
        return;
    }
    streamUploadStats(m_server, m_guid, request, [this](const std::string& line, bool) { sendText(line); });
    // The series is over: the server ends the session.
    doShutdown();
}

void KavroWebSocket::responseUpload(int flags, Poco::Buffer<char>& buffer, int length)
{
    countFirstTransfer();
    requestTraceroute();
    // The command frame is the upload's first fragment.
    int64_t total = length;
    m_server.recordUploadedBytes(m_guid, static_cast<uint64_t>(length));
    while (length >= 1 && (flags & kFinalBit) == 0)
    {
        buffer.resize(0);
        length = receiveFrame(buffer, flags);
        poco_debug(logger(), Poco::format("[%?d] Continued frame received (length=%?d, flags=0x%?x).", m_sessionNumber,
                                          length, flags));
        total += length;
        m_server.recordUploadedBytes(m_guid, static_cast<uint64_t>(length));
        incrementWritten(length);
    }
    sendText(Poco::format("OK %?d %?d\n", total, KavroTools::nowMilliseconds()));
}

void KavroWebSocket::responseDownload(const std::string& text)
{
    if (g_downloadBuffer == nullptr || g_downloadBufferSize < 1)
        throw Poco::IllegalStateException("the download block has not been generated");
    const Poco::StringTokenizer words(text, " ");
    Poco::Int64 size = 0;
    Poco::Int64 parsed = 0;
    if (words.count() >= 2 && Poco::NumberParser::tryParse64(words[1], parsed))
        size = parsed;

    countFirstTransfer();
    if (size < 1)
    {
        responseError();
        return;
    }
    requestTraceroute();

    const int64_t block = g_downloadBufferSize;
    if (size <= block)
    {
        sendFrame(g_downloadBuffer, static_cast<int>(size), kFinalBinary);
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
        sendFrame(g_downloadBuffer, n, flags);
        m_server.recordDownloadedBytes(m_guid, static_cast<uint64_t>(n));
        size -= n;
        flags = n < size ? kMiddleFragment : kLastFragment;
    }
}

void KavroWebSocket::responseError()
{
    m_status = "400";
    sendText("ERROR\n");
}

// --- per-session bookkeeping ------------------------------------------------------

void KavroWebSocket::countFirstTransfer()
{
    if (m_testCounted)
        return;
    if (m_guid.empty())
        m_server.recordUnidentifiedTest();
    m_testCounted = true;
}

void KavroWebSocket::requestTraceroute()
{
    if (m_tracerouteStarted)
        return;
    m_tracerouteStarted = true;
    m_server.tracerouteInitiate(m_guid, m_peerHost, KavroServer::TEST_TRAFFIC_ORIGINATION, std::string(), nullptr,
                                nullptr);
}
