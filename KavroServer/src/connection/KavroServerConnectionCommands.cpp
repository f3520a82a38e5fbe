// The line protocol's replies and its commands, after the connection has
// told the protocols apart (see KavroServerConnection.cpp).

#include "connection/KavroServerConnection.h"

#include "app/KavroServer.h"
#include "app/KavroTools.h"
#include "app/LogText.h"
#include "app/Version.h"
#include "session/ClientSessionContext.h"
#include "line/ConstantTimeCompare.h"
#include "session/UploadStatsRecorder.h"
#include "session/UploadStatsSeries.h"
#include "netext/sending/BodySend.h"
#include "netext/linereader/KavroDialogSocket.h"
#include "traceroute/TracerouteRequestRules.h"

#include "KavroSuite/CommandEncryption.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/NumberParser.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <vector>

namespace
{
// Sends never raise SIGPIPE: a peer that went away is an error result.
const int SEND_FLAGS = MSG_NOSIGNAL;
// Report period for UPLOAD, in milliseconds, used when the fourth word is missing or does not
// parse.
const int64_t DEFAULT_UPDATE_PERIOD_MS = 100;
const int64_t DOWNLOAD_PREFIX_LENGTH = 9;
// Upload payload is discarded up to this much per receive.
const int64_t UPLOAD_DISCARD_STEP = 1 << 20;
// Origin passed to tracerouteInitiate for TRACEROUTE commands, as opposed to the test-traffic
// origin beginTransfer uses.
const char* const REQUESTED_TRACEROUTE_ORIGIN = "kavro-controller";
// Read on each TRACEROUTE request; when it is absent, private targets are not allowed (default
// false).
const char* const ALLOW_PRIVATE_TRACEROUTE_KEY = "KavroServer.traceroute.allowPrivateTargets";

// Returns the send result unchanged and logs only negative results.
int checkSendBytes(const std::string& step, int result)
{
    if (result < 0)
    {
        // errno is copied before any formatting or logging call can overwrite it.
        const int error = errno;
        logger().error(Poco::format("Error when %s; sendBytes returned %?d. errorno[%?d]: %s", step, result, error,
                                    std::string(std::strerror(error))));
    }
    return result;
}
} // namespace

// --- reply path -------------------------------------------------------------

int KavroServerConnection::sendResponse(KavroDialogSocket& socket, const std::string& text, bool quiet) const
{
    Poco::Logger& log = logger();
    // Quiet replies log at trace and others at debug; the level is checked first, so escaping and
    // trimming cost nothing when it is off.
    const Poco::Message::Priority priority = quiet ? Poco::Message::PRIO_TRACE : Poco::Message::PRIO_DEBUG;
    if (log.is(priority))
        log.log(Poco::Message(log.name(), "Output: " + escapeForLog(Poco::trimRight(text)), priority));

    // The reply goes out encoded by the connection's command encryptor, in the form the client
    // chose; the log shows the plain text.
    const std::vector<unsigned char> encoded = commandEncryptor().obfuscate(text.data(), text.size(), true);
    return checkSendBytes("sending response",
                          socket.sendBytes(encoded.data(), static_cast<int>(encoded.size()), SEND_FLAGS));
}

int KavroServerConnection::sendResponse(KavroDialogSocket& socket, const char* text, bool quiet) const
{
    // Overload for literals: copies into a std::string, then logs and sends the same way.
    return sendResponse(socket, std::string(text), quiet);
}

void KavroServerConnection::responseError(KavroDialogSocket& socket)
{
    sendResponse(socket, "ERROR\n", false);
}

void KavroServerConnection::responseError(KavroDialogSocket& socket, const std::string& message)
{
    sendResponse(socket, "ERROR " + message + "\n", false);
}

void KavroServerConnection::refuseLine(KavroDialogSocket& socket)
{
    // Refusals accumulate over the whole connection and never reset: the first two only answer
    // ERROR, and the third also stops the command loop after its ERROR.
    ++m_errorCount;
    if (m_errorCount > 2)
        m_running = false;
    responseError(socket);
}

void KavroServerConnection::responsePolicyFileRequest(KavroDialogSocket& socket, const std::string&)
{
    // The request text is not inspected: every policy request gets the server's cross-domain
    // document.
    sendResponse(socket, KavroServer::crossDomain, false);
}

// --- commands -----------------------------------------------------------------

void KavroServerConnection::responseHi(KavroDialogSocket& socket, const std::string& line)
{
    const Poco::StringTokenizer words(line, " ");
    // Only a 36-character second word is taken as the GUID; any other length leaves an earlier
    // GUID in place, and HELLO is sent either way.
    if (words.count() >= 2 && words[1].size() == 36)
        m_guid = words[1];
    sendResponse(socket, "HELLO " + Version::full() + "\n", false);
}

void KavroServerConnection::responseServerId(KavroDialogSocket& socket)
{
    sendResponse(socket, "SERVERID " + m_server.getServerInstanceId().toString() + "\n", false);
}

void KavroServerConnection::responseCapabilities(KavroDialogSocket& socket)
{
    const std::vector<std::string> capabilities = m_server.getCapabilities();
    // Joined with single blanks; an empty list leaves "CAPABILITIES " with a trailing blank.
    sendResponse(socket, "CAPABILITIES " + Poco::cat(std::string(" "), capabilities.begin(), capabilities.end()) + "\n",
                 false);
}

void KavroServerConnection::responsePing(KavroDialogSocket& socket)
{
    // Replies with the server's current time in milliseconds, not an echo of the client's value.
    sendResponse(socket, Poco::format("PONG %?d\n", KavroTools::nowMilliseconds()), false);
}

void KavroServerConnection::responsePloss(KavroDialogSocket& socket)
{
    const PacketLossResult result = m_server.getPacketLossResult(m_plossGuid);
    // All three counts go out only when the record's GUID equals the HI GUID, as after INITPLOSS;
    // a record opened by ME under a different GUID gets only the received count.
    if (m_plossGuid == m_guid)
        sendResponse(socket,
                     Poco::format("PLOSS %?d %?d %?d\n", result.received, result.duplicates, result.highestSequence),
                     false);
    else
        sendResponse(socket, Poco::format("PLOSS %?d\n", result.received), false);
}

void KavroServerConnection::openPacketLossRecord(const std::string& guid)
{
    // The previous record is cleared only when the GUID changes, using the opening stored when it
    // was created; reopening the same GUID creates it again without clearing.
    if (!m_plossGuid.empty() && m_plossGuid != guid)
        m_server.clearPacketLossResult(m_plossGuid, m_plossOpening);
    m_plossGuid = guid;
    // The opening is kept so that a later clear names exactly this record.
    m_plossOpening = m_server.createPacketLossResult(m_plossGuid);
}

void KavroServerConnection::responseInitPloss(KavroDialogSocket& socket)
{
    // INITPLOSS needs a GUID from an earlier HI; without one it answers ERROR and opens nothing.
    if (m_guid.empty())
    {
        responseError(socket);
        return;
    }
    openPacketLossRecord(m_guid);
    sendResponse(socket, "OK\n", false);
}

void KavroServerConnection::responseMe(KavroDialogSocket& socket, const std::string& line)
{
    const Poco::StringTokenizer words(line, " ");
    // With fewer than three words ME gets no reply at all; its second word becomes the record's
    // GUID, and its third is not read.
    if (words.count() < 3)
        return;
    openPacketLossRecord(words[1]);
    // The peer's address goes back as a number; any peer that is not dotted IPv4 gets 0.
    sendResponse(socket, Poco::format("YOURIP %?d\n", convertIpToLong(m_peerHost)), false);
}

void KavroServerConnection::responseYourIp(KavroDialogSocket& socket)
{
    // Unlike ME, GETIP replies with the host as text.
    sendResponse(socket, "YOURIP " + m_peerHost + "\n", false);
}

void KavroServerConnection::responseUptime(KavroDialogSocket& socket)
{
    sendResponse(socket, Poco::format("UPTIME %?d\n", static_cast<int>(m_server.uptime().totalSeconds())), false);
}

void KavroServerConnection::responseTraceroute(KavroDialogSocket& socket, const std::string& line)
{
    // Without command encryption the request gets a bare ERROR.
    if (!commandEncryptor().isEncrypted())
    {
        responseError(socket);
        return;
    }
    if (m_guid.empty())
    {
        responseError(socket, "GUID is required");
        return;
    }
    const Poco::StringTokenizer words(line, " ");
    if (words.count() < 2 || words[1].empty())
    {
        responseError(socket, "address is required");
        return;
    }
    // One controller request per connection.
    if (m_tracerouteRequested)
    {
        poco_debug(logger(), "Traceroute: a second TRACEROUTE on one connection is refused.");
        responseError(socket);
        return;
    }
    std::string customConfig;
    if (words.count() >= 3 && words[2] == "CONFIG")
    {
        // The CONFIG text is cut from the raw line, so it keeps its own blanks: for "TRACEROUTE
        // host CONFIG {...}" it starts 10+4+6+3 = 23 characters in, at the brace.
        const std::size_t start = words[0].size() + words[1].size() + words[2].size() + 3;
        if (start < line.size())
            customConfig = line.substr(start);
    }
    // Target and config are checked together; private targets pass only when the configuration key
    // allows them.
    const TracerouteRefusal refusal =
        checkRequestedTraceroute(words[1], customConfig, config().getBool(ALLOW_PRIVATE_TRACEROUTE_KEY, false));
    if (refusal != TracerouteRefusal::None)
    {
        poco_debug_f2(logger(), "Traceroute: request for %s refused: %s.", escapeForLog(words[1]),
                      std::string(refusalText(refusal)));
        responseError(socket);
        return;
    }
    // A CONFIG that is not a JSON object yields an empty string: the request is still queued
    // without it, and the discard is only logged.
    const std::string configToQueue = customConfigToQueue(customConfig);
    if (configToQueue.empty() && !customConfig.empty())
    {
        poco_debug_f1(logger(), "Traceroute: the CONFIG of the request for %s is not a JSON object; ignored.",
                      escapeForLog(words[1]));
    }
    // Both flags are set whatever the scheduling outcome, so even a failed request blocks a second
    // TRACEROUTE and the automatic one in beginTransfer.
    m_tracerouteRequested = true;
    m_tracerouteStarted = true;
    int queued = 0;
    int executing = 0;
    // queued and executing are filled in by the server and echoed to the client.
    if (m_server.tracerouteInitiate(m_guid, words[1], REQUESTED_TRACEROUTE_ORIGIN, configToQueue, &queued,
                                    &executing))
        sendResponse(socket, Poco::format("TRACEROUTE SCHEDULED (queue: %?d, used: %?d)\n", queued, executing), false);
    else
        responseError(socket);
}

void KavroServerConnection::responseAdmin(KavroDialogSocket& socket, const std::string& line)
{
    // An absent or empty password refuses every ADMIN action, since isTrustedClient always returns
    // false.
    const std::string password = config().getString(ADMIN_PASSWORD_KEY, "");
    const Poco::StringTokenizer words(line, " ");
    if (words.count() < 3)
    {
        // Too few words get ERROR without counting toward the refusal limit.
        responseError(socket);
        return;
    }
    // The comparison takes the same time wherever a guess differs from the password.
    if (!isTrustedClient() && (password.empty() || !constantTimeEquals(words[1], password)))
    {
        // Password guesses count toward the connection's refusal limit.
        refuseLine(socket);
        return;
    }
    const std::string& action = words[2];
    if (action == "STATS")
    {
        sendResponse(socket, m_server.retrieveStatsAndUptime(), false);
    }
    else if (action == "RESTART")
    {
        Poco::Util::ServerApplication::terminate();
        sendResponse(socket, "RESTART REQUESTED\n", false);
    }
    else if (action == "SHUTDOWN")
    {
        m_server.requestCounterpartGracefulExit("Shutdown command given");
        sendResponse(socket, "SHUTDOWN REQUESTED\n", false);
    }
    else if (action == "UPGRADE")
    {
        m_server.upgrade();
        sendResponse(socket, "UPGRADE REQUESTED\n", false);
    }
    else
    {
        responseError(socket);
    }
}

void KavroServerConnection::responseUploadStats(KavroDialogSocket& socket, const std::string& line)
{
    UploadStatsRequest request;
    // Requires a GUID from HI and a command that parseUploadStatsCommand accepts; otherwise ERROR.
    if (m_guid.empty() || !parseUploadStatsCommand(Poco::StringTokenizer(line, " "), true, request))
    {
        responseError(socket);
        return;
    }
    // Each piece of text goes out as it is produced, with pieces flagged as reading logged at
    // trace; the callback always returns true, so streaming is never stopped from here.
    streamUploadStats(m_server, m_guid, request,
                      [&](const std::string& text, bool reading) {
        sendResponse(socket, text, reading);
        return true;
    });
    // UPLOAD_STATS is the last command of its connection: the loop stops after the stream.
    m_running = false;
}

void KavroServerConnection::beginTransfer()
{
    // Counted once per connection, and as unidentified only when no GUID was set by the first
    // transfer.
    if (!m_testCounted)
    {
        if (m_guid.empty())
            m_server.recordUnidentifiedTest();
        m_testCounted = true;
    }
    // The automatic traceroute targets the peer's own host; an earlier TRACEROUTE command has
    // already set this flag and suppresses it.
    if (!m_tracerouteStarted)
    {
        m_tracerouteStarted = true;
        m_server.tracerouteInitiate(m_guid, m_peerHost, KavroServer::TEST_TRAFFIC_ORIGINATION, std::string(), nullptr,
                                    nullptr);
    }
}

void KavroServerConnection::responseUpload(KavroDialogSocket& socket, const std::string& line, int64_t lineLength,
                                           int lineEndLength)
{
    const Poco::StringTokenizer words(line, " ");
    Poco::Int64 size = 0;
    Poco::Int64 duration = 0;
    Poco::Int64 period = DEFAULT_UPDATE_PERIOD_MS;
    const std::size_t count = words.count();
    // Takes a size, then an optional duration and report period: two to four words with a numeric
    // size and duration, otherwise the line counts as refused.
    if (count < 2 || count > 4 || !Poco::NumberParser::tryParse64(words[1], size) ||
        (count >= 3 && !Poco::NumberParser::tryParse64(words[2], duration)))
    {
        refuseLine(socket);
        return;
    }
    // A bad period is not refused; it falls back to the default.
    if (count == 4 && !Poco::NumberParser::tryParse64(words[3], period))
        period = DEFAULT_UPDATE_PERIOD_MS;

    // The command line and the line end it actually came with count toward size.
    Poco::Int64 received = lineLength + lineEndLength;
    // The command line counts toward size: for "UPLOAD 1000" ended by "\n", received starts at 11
    // + 1 = 12 and 988 payload bytes follow; a size of 12 or less is refused.
    if (received >= size)
    {
        refuseLine(socket);
        return;
    }

    // Counting and the automatic traceroute happen only once the size is accepted.
    beginTransfer();
    // The session is looked up once per UPLOAD, not for every buffer counted.
    Poco::SharedPtr<ClientSessionContext> session =
        m_guid.empty() ? Poco::SharedPtr<ClientSessionContext>() : m_server.getClientSessionContext(m_guid);
    // Statistics belong to an identified session; anonymous clients get none.
    if (duration != 0 && session)
        session->startUploadStatsCollection(UploadStatsRecorder::fromMilliseconds(period),
                                            UploadStatsRecorder::fromMilliseconds(duration));

    // Received bytes are reported in batches of about one buffer.
    uint64_t unreported = 0;
    // Adds the pending count to the server's totals and restarts it; called on every exit, so no
    // discarded bytes go unrecorded.
    const auto report = [this, &session, &unreported] {
        m_server.recordUploadedBytes(session, unreported, m_peerHost);
        unreported = 0;
    };
    Poco::Logger& log = logger();
    while (m_running && received < size)
    {
        // At most 1 MiB per step, and never more than what remains of size.
        const int wanted = static_cast<int>(std::min<Poco::Int64>(size - received, UPLOAD_DISCARD_STEP));
        int discarded = 0;
        try
        {
            // Payload is read and thrown away; only its count matters.
            discarded = socket.flushBytes(wanted);
        }
        catch (const Poco::Exception& e)
        {
            report();
            log.error(e.displayText());
            m_running = false;
            return;
        }
        // Zero or less means the peer closed before the declared size arrived; no OK is sent.
        if (discarded < 1)
        {
            report();
            poco_debug(log, "upload: remote connection was closed");
            m_running = false;
            return;
        }
        received += discarded;
        unreported += static_cast<uint64_t>(discarded);
        // Reports once at least 65535 bytes have gathered, so the server sees progress during a
        // long upload.
        if (unreported >= static_cast<uint64_t>(g_receiveBufferSize))
            report();
        if (log.trace())
            log.trace(Poco::format("UPLOAD: %?d/%?d bytes", received, size));
        // A server shutdown ends the upload early, without the OK reply.
        if (KavroTools::areThreadsExit())
        {
            report();
            m_running = false;
            return;
        }
    }
    report();
    // The total includes the command line, so it equals size on a finished upload.
    sendResponse(socket, Poco::format("OK %?d %?d\n", received, KavroTools::nowMilliseconds()), false);
}

void KavroServerConnection::responseDownload(KavroDialogSocket& socket, const std::string& line)
{
    // The thrown exception ends the connection.
    if (g_downloadBuffer == nullptr || g_downloadBufferSize <= DOWNLOAD_PREFIX_LENGTH)
        throw Poco::IllegalStateException("the download block has not been generated");
    // Rotated and encrypted clients get the block without its "DOWNLOAD " prefix.
    const bool skipPrefix = commandEncryptor().isObfuscated();
    const char* const payload = g_downloadBuffer + (skipPrefix ? DOWNLOAD_PREFIX_LENGTH : 0);
    // usable caps each send, so a large size goes out as repeated copies of the block.
    const Poco::Int64 usable = g_downloadBufferSize - (skipPrefix ? DOWNLOAD_PREFIX_LENGTH : 0);

    beginTransfer();

    const Poco::StringTokenizer words(line, " ");
    Poco::Int64 size = 0;
    // A missing, unparsable or negative size becomes 0.
    if (words.count() < 2 || !Poco::NumberParser::tryParse64(words[1], size) || size < 0)
        size = 0;

    // The whole answer, its last line end included, within one send
    // deadline: a client that stops reading is let go as on every path.
    BodySend body(socket, &m_recentBody);
    // The final "\n" is one of the size bytes: size 10 sends 9 payload bytes and the line end, and
    // size 0 or 1 sends only the line end.
    Poco::Int64 remaining = size - 1;
    while (remaining >= 1)
    {
        const int chunk = static_cast<int>(std::min(usable, remaining));
        body.send(payload, chunk);
        // Only payload bytes are recorded, not the line end.
        m_server.recordDownloadedBytes(m_guid, static_cast<uint64_t>(chunk));
        remaining -= chunk;
        // On shutdown the payload stops short, but the line end still goes out.
        if (KavroTools::areThreadsExit())
        {
            m_running = false;
            break;
        }
    }
    body.send("\n", 1);
    poco_debug(logger(), Poco::format("DOWNLOAD: %?d/%?d bytes", size - remaining, size));
}

uint32_t KavroServerConnection::convertIpToLong(std::string ip)
{
    const Poco::StringTokenizer parts(ip, ".");
    // Needs exactly four dot-separated parts, so "1.2.3" or an IPv6 text gives 0.
    if (parts.count() != 4)
        return 0;
    uint32_t value = 0;
    for (const std::string& part : parts)
    {
        unsigned number = 0;
        // Each part must parse as an unsigned number of at most 255; an empty part or 256 gives 0.
        if (!Poco::NumberParser::tryParseUnsigned(part, number) || number > 255)
            return 0;
        value = (value << 8) | number;
    }
    return value;
}
