/*
 * Answers every HTTP request of the server. handleRequest reads the target once, strips the CORS
 * token from the request URI, sets up the access-log context, refuses disallowed user agents and
 * dispatches on the route to one handler. The small text answers share sendTextAnswer, which
 * treats OPTIONS and HEAD alike for all of them. The download handlers send headers through
 * startDownload, then either write the body themselves or hand it to a PendingBody through
 * deferDownloadBody. m_corsQueryToken, m_bytesWritten and m_logContext are set per request in
 * handleRequest and read by the handlers it calls, so those handlers work only inside it.
 */
#include "http/KavroRequestHandler.h"

#include "app/KavroServer.h"
#include "app/Version.h"
#include "http/CorsHeaderGenerator.h"
#include "http/HttpRequestValues.h"
#include "http/HttpRoute.h"
#include "http/HttpTarget.h"
#include "http/HttpUploadBody.h"
#include "http/ImageDownload.h"
#include "http/KavroSessionData.h"
#include "http/QuickHttpRequest.h"
#include "http/UploadStatsStream.h"
#include "logging/HttpLoggerContext.h"
#include "tls/TLSCertificateManager.h"
#include "netext/httpserver/KavroHTTPServerRequest.h"
#include "netext/httpserver/KavroHTTPServerResponse.h"
#include "netext/sending/PendingBody.h"

#include <Poco/Clock.h>
#include <Poco/Format.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/String.h>
#include <Poco/Timestamp.h>
#include <Poco/Util/Application.h>

#include <algorithm>
#include <functional>
#include <ostream>

namespace
{
// This is returned when the request has no server session. AnyCast on it yields null, so
// recordUnidentifiedTest then counts every such request.
const Poco::Any EMPTY_SESSION_DATA;

const std::string kTextPlain(TEXT_PLAIN_TYPE);
const std::string kIndexPage =
    "<html><head><title>KavroServer</title></head><body><h1>KavroServer</h1><p>It worked!<br /></p></body></html>";

// The raw body operations exist only on the objects of our own HTTP server
// connection; anything else is a programming error (std::bad_cast).
KavroHTTPServerRequest& rawRequest(Poco::Net::HTTPServerRequest& request)
{
    return dynamic_cast<KavroHTTPServerRequest&>(request);
}

KavroHTTPServerResponse& rawResponse(Poco::Net::HTTPServerResponse& response)
{
    return dynamic_cast<KavroHTTPServerResponse&>(response);
}

// The bytes of a body's repeated block that went out, as its access-log
// record counts them (a fixed start and end are not counted).
long repeatedBytesSent(int64_t sent, const BodyLayout& layout)
{
    // For a "250x250" image the head is 22 bytes and the repeated block is 129121. Sending 10
    // bytes counts 0, sending 22 + 500 counts 500, and all 129145 bytes clamp to 129121.
    return static_cast<long>(std::clamp<int64_t>(sent - layout.headLength, 0, layout.repeatedLength));
}

// Sets the record's count from what went of a body the handler writes
// itself when the writing ends, however it ends: a write that fails
// part-way counts the bytes of it that went, not the whole announced body.
class CountedBody
{
public:
    CountedBody(long& bytes, const KavroHTTPServerResponse& response, const BodyLayout& layout)
        : m_bytes(bytes), m_response(response), m_layout(layout)
    {
    }
    // This runs on every exit from the writing scope, exceptions included, and reads bodyBytesSent
    // at that moment.
    ~CountedBody() { m_bytes = repeatedBytesSent(m_response.bodyBytesSent(), m_layout); }
    CountedBody(const CountedBody&) = delete;
    CountedBody& operator=(const CountedBody&) = delete;

private:
    // All three are held by reference. The counter, the response and the layout must outlive this
    // object, as the locals declared before it in the download handlers do.
    long& m_bytes;
    const KavroHTTPServerResponse& m_response;
    const BodyLayout& m_layout;
};

// Finds the connection's session whether the request is this server's own type or Poco's
// implementation; any other request object gives null.
Poco::Net::HTTPServerSession* sessionOf(Poco::Net::HTTPServerRequest& request)
{
    if (auto* own = dynamic_cast<KavroHTTPServerRequest*>(&request))
        return &own->session();
    auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request);
    return impl ? &impl->session() : nullptr;
}
} // namespace

KavroRequestHandler::KavroRequestHandler(KavroServer& server)
    : m_corsHeaderGenerator(server.getCorsHeaderGenerator()), m_server(server)
{
}

KavroRequestHandler::~KavroRequestHandler() = default;

void KavroRequestHandler::handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    // Read as the keep-alive loop reads it before it answers from the head.
    std::optional<HttpTarget> target = readHttpTarget(request.getMethod(), request.getURI());
    if (!target)
    {
        // A target that does not read: the client's fault, not the server's.
        response.setKeepAlive(false);
        sendErrorResponse(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
        return;
    }
    // The CORS token must never reach a log record: the URI goes on without it.
    request.setURI(target->uri);
    // Kept so that addCorsHeaders can pass it to the CORS generator for every answer to this
    // request.
    m_corsQueryToken = std::move(target->corsQueryToken);
    const HttpQueryValues& values = target->values;
    // Reset on each request so that an earlier count never reaches this record; only the download
    // paths set it.
    m_bytesWritten = HttpLoggerContext::NOT_COUNTED;
    HttpLoggerContext logContext(request, response, values.guid, m_bytesWritten);
    // This points at a stack object. deferDownloadBody reads it while handleRequest is still
    // running, and Forget below clears it on every return path before logContext is destroyed.
    m_logContext = &logContext;
    struct Forget
    {
        HttpLoggerContext*& context;
        ~Forget() { context = nullptr; }
    } forget{m_logContext};

    // A refused user agent gets a bare 500 before any route is considered, with no CORS headers.
    if (!m_server.isUserAgentAllowed(request.get("User-Agent")))
    {
        sendErrorResponse(response, Poco::Net::HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
        return;
    }

    const HttpRouteMatch& match = target->match;
    switch (match.route)
    {
    case HttpRoute::AcmeChallenge: handleAcmeChallenge(request, response); break;
    case HttpRoute::Index: handleIndex(request, response); break;
    case HttpRoute::PolicyFile: handlePolicyFileRequest(request, response); break;
    case HttpRoute::Hello: handleHello(request, response); break;
    case HttpRoute::ServerId: handleServerId(request, response); break;
    case HttpRoute::Capabilities: handleCapabilities(request, response); break;
    case HttpRoute::V3Latency: handleV3Latency(request, response); break;
    case HttpRoute::GetIP: handleGetIP(request, response); break;
    case HttpRoute::Uptime: handleUptime(request, response); break;
    case HttpRoute::V2Latency: handleV2Latency(request, response); break;
    // The upload route and both download routes ask for a traceroute toward the client before they
    // answer; no other route does.
    case HttpRoute::Upload:
        requestTraceroute(values.guid, request);
        handleUpload(values.guid, request, response);
        break;
    case HttpRoute::UploadStats:
        handleUploadStats(values.guid, values.updatePeriod, values.testDuration, values.index, request, response);
        break;
    case HttpRoute::V3Download:
    {
        // The size is parsed only here. An absent, unparsable or zero size becomes
        // kMaxDownloadSize.
        const int64_t size = downloadSizeFromText(values.size);
        requestTraceroute(values.guid, request);
        handleV3Download(values.guid, request, response, size);
        break;
    }
    case HttpRoute::AuthTokenChallenge: handleAuthTokenChallenge(request, response); break;
    case HttpRoute::V2Download:
        requestTraceroute(values.guid, request);
        handleV2Download(values.guid, request, response, match.imageSize);
        break;
    case HttpRoute::Default: handleDefault(request, response); break;
    }
}

// Returns the session's data, first attaching a default KavroSessionData when the session has
// none, so later calls on the same connection see that data.
const Poco::Any& KavroRequestHandler::getKavroSessionData(Poco::Net::HTTPServerRequest& request)
{
    Poco::Net::HTTPServerSession* session = sessionOf(request);
    if (!session)
        return EMPTY_SESSION_DATA;
    if (session->sessionData().empty())
        session->attachSessionData(KavroSessionData());
    return session->sessionData();
}

void KavroRequestHandler::recordUnidentifiedTest(Poco::Net::HTTPServerRequest& request)
{
    const Poco::Any& data = getKavroSessionData(request);
    // This is null when the request has no session (the Any is empty) or when the session holds
    // data of another type; in both cases the test is counted every time.
    const KavroSessionData* sessionData = Poco::AnyCast<KavroSessionData>(&data);
    if (!sessionData)
    {
        m_server.recordUnidentifiedTest();
        return;
    }
    // A session that carries KavroSessionData counts at most once, however many unidentified tests
    // it runs.
    if (sessionData->unidentifiedTestRecorded)
        return;
    m_server.recordUnidentifiedTest();
    KavroSessionData recorded;
    recorded.unidentifiedTestRecorded = true;
    // The session is non-null here: without one, data would be the empty Any and the cast above
    // would have failed.
    sessionOf(request)->attachSessionData(recorded);
}

bool KavroRequestHandler::isMethod(const Poco::Net::HTTPServerRequest& request, const std::vector<std::string>& methods)
{
    return ::isMethod(request.getMethod(), methods);
}

bool KavroRequestHandler::isMethod(const Poco::Net::HTTPServerRequest& request, const std::string& method)
{
    return request.getMethod() == method;
}

void KavroRequestHandler::sendEmptyResponse(Poco::Net::HTTPServerResponse& response)
{
    response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NO_CONTENT);
    response.send();
}

void KavroRequestHandler::sendErrorResponse(Poco::Net::HTTPServerResponse& response,
                                            Poco::Net::HTTPResponse::HTTPStatus status)
{
    response.setStatusAndReason(status);
    response.send();
}

void KavroRequestHandler::sendErrorResponse(Poco::Net::HTTPServerResponse& response,
                                            Poco::Net::HTTPResponse::HTTPStatus status, const std::string& reason)
{
    response.setStatusAndReason(status, reason);
    response.send();
}

void KavroRequestHandler::addCorsHeaders(Poco::Net::HTTPServerRequest& request,
                                         Poco::Net::HTTPServerResponse& response, const std::string& method)
{
    // Without a generator, no CORS headers are added at all. The token is whatever handleRequest
    // took from the query, possibly empty.
    if (m_corsHeaderGenerator)
        m_corsHeaderGenerator->addCorsHeaders(request, response, method, m_corsQueryToken);
}

void KavroRequestHandler::requestTraceroute(const std::string& guid, Poco::Net::HTTPServerRequest& request)
{
    // Uses the peer address of the connection as text.
    m_server.tracerouteInitiate(guid, request.clientAddress().host().toString(), KavroServer::TEST_TRAFFIC_ORIGINATION,
                                "", nullptr, nullptr);
}

void KavroRequestHandler::sendTextAnswer(Poco::Net::HTTPServerRequest& request,
                                         Poco::Net::HTTPServerResponse& response, const std::string& contentType,
                                         const std::string& body, const std::string& corsMethod)
{
    response.setContentType(contentType);
    addCorsHeaders(request, response, corsMethod);
    // OPTIONS gets the headers, CORS included, and an empty body.
    if (isMethod(request, Poco::Net::HTTPRequest::HTTP_OPTIONS))
    {
        response.setContentLength(0);
        response.send();
        return;
    }
    // The + 1 is the newline that std::endl adds, so a 12-byte body announces 13. HEAD announces
    // the length a GET would get but sends only the headers.
    response.setContentLength64(static_cast<Poco::Int64>(body.size()) + 1);
    if (isMethod(request, Poco::Net::HTTPRequest::HTTP_HEAD))
    {
        response.send();
        return;
    }
    // std::endl also flushes the stream after the body.
    response.send() << body << std::endl;
}

// --- information, policy and challenge answers --------------------------------

void KavroRequestHandler::handleDefault(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& response)
{
    // Every method alike, HEAD too (whose answer has no body to end it).
    response.setKeepAlive(false);
    sendErrorResponse(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
}

void KavroRequestHandler::handleIndex(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    sendTextAnswer(request, response, "text/html", kIndexPage, "GET");
}

void KavroRequestHandler::handleHello(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    sendTextAnswer(request, response, kTextPlain, "hello " + Version::full(), "GET");
}

void KavroRequestHandler::handleServerId(Poco::Net::HTTPServerRequest& request,
                                         Poco::Net::HTTPServerResponse& response)
{
    sendTextAnswer(request, response, kTextPlain, m_server.getServerInstanceId().toString(), "GET");
}

void KavroRequestHandler::handleCapabilities(Poco::Net::HTTPServerRequest& request,
                                             Poco::Net::HTTPServerResponse& response)
{
    const std::vector<std::string> names = m_server.getCapabilities();
    // The names are joined by single spaces. With no names, the body is "capabilities " with its
    // trailing space.
    sendTextAnswer(request, response, kTextPlain, "capabilities " + Poco::cat(std::string(" "), names.begin(), names.end()),
                   "GET");
}

void KavroRequestHandler::handleV3Latency(Poco::Net::HTTPServerRequest& request,
                                          Poco::Net::HTTPServerResponse& response)
{
    sendTextAnswer(request, response, kTextPlain, std::string(LATENCY_ANSWER_TEXT), "GET");
}

void KavroRequestHandler::handleV2Latency(Poco::Net::HTTPServerRequest& request,
                                          Poco::Net::HTTPServerResponse& response)
{
    sendTextAnswer(request, response, kTextPlain, std::string(V2_LATENCY_ANSWER_TEXT), "GET");
}

void KavroRequestHandler::handleGetIP(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    sendTextAnswer(request, response, kTextPlain, request.clientAddress().host().toString(), "GET");
}

void KavroRequestHandler::handleUptime(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response)
{
    const Poco::Timestamp::TimeDiff micros = Poco::Timestamp() - Poco::Util::Application::instance().startTime();
    // The time is truncated to whole seconds, so 2.9 s since start gives 2. The text carries its
    // own newline, so the body ends in two newlines, and the announced length still matches.
    const int seconds = static_cast<int>(micros / 1000000);
    sendTextAnswer(request, response, kTextPlain, Poco::format("UPTIME %?d\n", seconds), "GET");
}

void KavroRequestHandler::handlePolicyFileRequest(Poco::Net::HTTPServerRequest& request,
                                                  Poco::Net::HTTPServerResponse& response)
{
    sendTextAnswer(request, response, "text/xml", "<?xml version=\"1.0\"?>\n" + KavroServer::crossDomain, "GET");
}

void KavroRequestHandler::handleAuthTokenChallenge(Poco::Net::HTTPServerRequest& request,
                                                   Poco::Net::HTTPServerResponse& response)
{
    const Poco::SharedPtr<std::string> token = m_server.certificateManager().generator.getAuthToken();
    if (token)
    {
        sendTextAnswer(request, response, kTextPlain, *token, "GET");
        return;
    }
    // No certificate request waits for its token: every method gets 404,
    // with the answer's usual type and CORS headers.
    response.setContentType(kTextPlain);
    addCorsHeaders(request, response, "GET");
    // Unlike in sendTextAnswer, OPTIONS and HEAD get the 404 here too.
    sendErrorResponse(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
}

// --- throughput endpoints ------------------------------------------------------

KavroHTTPServerResponse* KavroRequestHandler::startDownload(const std::string& guid, Poco::Net::HTTPServerRequest& request,
                                                            Poco::Net::HTTPServerResponse& response,
                                                            const std::string& contentType, int64_t length)
{
    // Both downloads start here. This returns null once it has answered OPTIONS or HEAD itself;
    // otherwise it returns the raw response with the headers already out.
    response.setContentType(contentType);
    addCorsHeaders(request, response, "GET");
    if (isMethod(request, Poco::Net::HTTPRequest::HTTP_OPTIONS))
    {
        response.setContentLength(0);
        response.send();
        return nullptr;
    }
    // HEAD announces the full length of the body a GET would get.
    response.setContentLength64(length);
    if (isMethod(request, Poco::Net::HTTPRequest::HTTP_HEAD))
    {
        response.send();
        return nullptr;
    }
    // The test is counted only for a request that will get a body, and only when no usable guid
    // came with it.
    if (guid.empty())
        recordUnidentifiedTest(request);

    KavroHTTPServerResponse& raw = rawResponse(response);
    // The headers are flushed before the caller writes or defers the body.
    raw.sendRaw().sync();
    return &raw;
}

void KavroRequestHandler::handleV3Download(const std::string& guid, Poco::Net::HTTPServerRequest& request,
                                           Poco::Net::HTTPServerResponse& response, int64_t size)
{
    KavroHTTPServerResponse* const body = startDownload(guid, request, response, "application/octet-stream", size);
    if (!body)
        return;
    KavroHTTPServerResponse& raw = *body;

    // Each piece is the shared download buffer past kDownloadBlockOffset. This layout sets no head
    // or tail, only the repeated length.
    const int64_t pieceSize = g_downloadBufferSize - kDownloadBlockOffset;
    const char* const payload = g_downloadBuffer + kDownloadBlockOffset;
    BodyLayout layout;
    layout.piece = payload;
    layout.pieceLength = pieceSize;
    layout.repeatedLength = size;

    // The clock starts after the headers are out, so the limit covers only the body.
    const Poco::Clock start;
    // Declared after layout, so it is destroyed first and its reference to layout stays valid.
    const CountedBody counted(m_bytesWritten, raw, layout);
    int64_t remaining = size;
    for (;;)
    {
        // Checked again before each piece: once many connections send
        // bodies, the rest of this one goes out from the loop as well.
        if (deferDownloadBody(guid, raw, layout, kDownloadTimeLimitMicros - start.elapsed(), size - remaining))
            return;
        // size never reaches here as 0, because downloadSizeFromText turns 0 into the maximum, so
        // each pass writes at least one byte.
        const int64_t n = std::min(pieceSize, remaining);
        raw.writeBytes(payload, n);
        m_server.recordDownloadedBytes(guid, static_cast<uint64_t>(n));
        remaining -= n;
        if (start.elapsed() >= kDownloadTimeLimitMicros)
        {
            // The body stays shorter than announced: the connection must end.
            response.setKeepAlive(false);
            return;
        }
        // This is reached only while the limit is unspent. A body that finishes exactly as the
        // limit runs out still takes the branch above and ends the connection.
        if (remaining == 0)
            return;
    }
}

void KavroRequestHandler::handleV2Download(const std::string& guid, Poco::Net::HTTPServerRequest& request,
                                           Poco::Net::HTTPServerResponse& response, const std::string& sizeText)
{
    // An unknown size is answered with 404 before startDownload, so OPTIONS and HEAD for it get
    // 404 too, without CORS headers.
    const int64_t length = imageLength(sizeText);
    if (length < 0)
    {
        sendErrorResponse(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
        return;
    }
    KavroHTTPServerResponse* const body = startDownload(guid, request, response, "image/jpeg", length);
    if (!body)
        return;
    KavroHTTPServerResponse& raw = *body;
    const int64_t pieceSize = g_downloadBufferSize - kDownloadBlockOffset;
    const char* const payload = g_downloadBuffer + kDownloadBlockOffset;
    BodyLayout layout;
    layout.head = reinterpret_cast<const char*>(kJpegHead);
    layout.headLength = kJpegHeadLength;
    layout.piece = payload;
    layout.pieceLength = pieceSize;
    // For "250x250", 129145 - 22 - 2 = 129121 payload bytes lie between head and tail.
    layout.repeatedLength = length - kJpegHeadLength - kJpegTailLength;
    layout.tail = reinterpret_cast<const char*>(kJpegTail);
    layout.tailLength = kJpegTailLength;
    // The image is offered for deferral before any byte is written and, unlike the streamed
    // download, with no time limit.
    if (deferDownloadBody(guid, raw, layout, std::nullopt, 0))
        return;

    // Created only when this handler writes the body itself. A deferred image is counted by the
    // record that deferDownloadBody hands over.
    const CountedBody counted(m_bytesWritten, raw, layout);
    raw.writeBytes(reinterpret_cast<const char*>(kJpegHead), kJpegHeadLength);
    // The download statistics count the head and tail bytes too, while the log record counts only
    // the repeated block.
    m_server.recordDownloadedBytes(guid, kJpegHeadLength);

    int64_t remaining = layout.repeatedLength;
    while (remaining > 0)
    {
        const int64_t n = std::min(pieceSize, remaining);
        remaining -= n;
        raw.writeBytes(payload, n);
        m_server.recordDownloadedBytes(guid, static_cast<uint64_t>(n));
    }

    raw.writeBytes(reinterpret_cast<const char*>(kJpegTail), kJpegTailLength);
    m_server.recordDownloadedBytes(guid, kJpegTailLength);
}

// Returns false when the response does not take the body as pending, and the caller then writes it
// itself. On true, the pending body carries the statistics, the log record and any time limit.
bool KavroRequestHandler::deferDownloadBody(const std::string& guid, KavroHTTPServerResponse& raw,
                                           const BodyLayout& layout, std::optional<int64_t> timeLimit,
                                           int64_t alreadySent)
{
    PendingBody* const pending = raw.deferBody(layout, alreadySent);
    if (!pending)
        return false;
    // guid is copied into the callback, which may run after this request's handler has returned;
    // the server is held by reference.
    pending->onSent([&server = m_server, guid](int64_t n) { server.recordDownloadedBytes(guid, static_cast<uint64_t>(n)); });
    // The record counts the bytes of the repeated block, as the handler's own
    // writing does (an image's fixed start and end are not counted).
    std::function<void(long)> record = m_logContext ? m_logContext->handOver() : std::function<void(long)>();
    // With no context, or with one that hands over nothing, the pending body ends without updating
    // a log record.
    if (record)
    {
        pending->onEnd(
            [record = std::move(record), layout](int64_t sent, bool) { record(repeatedBytesSent(sent, layout)); });
    }
    // Last, so that a limit that has run out already ends the body with its record.
    if (timeLimit)
        pending->setTimeLimit(*timeLimit);
    return true;
}

void KavroRequestHandler::handleUpload(const std::string& guid, Poco::Net::HTTPServerRequest& request,
                                       Poco::Net::HTTPServerResponse& response)
{
    response.setContentType(kTextPlain);
    addCorsHeaders(request, response, "POST");
    // OPTIONS is answered without reading any body the request may carry.
    if (isMethod(request, Poco::Net::HTTPRequest::HTTP_OPTIONS))
    {
        response.setContentLength(0);
        response.send();
        return;
    }
    if (guid.empty())
        recordUnidentifiedTest(request);

    KavroHTTPServerRequest& source = rawRequest(request);
    const std::string clientHost = request.clientAddress().host().toString();
    // Captures guid and clientHost by reference, which holds because the callback is used only
    // during the reads below.
    const UploadPieceCallback count = [this, &guid, &clientHost](int n) {
        m_server.recordUploadedBytes(guid, static_cast<uint64_t>(n), clientHost);
    };
    int64_t total = 0;
    if (request.getChunkedTransferEncoding())
    {
        bool complete = false;
        try
        {
            // Each payload piece is counted toward the upload statistics as it arrives, even if
            // the framing breaks later.
            total = readChunkedUploadBody(source, count, complete);
        }
        catch (const RequestFramingException&)
        {
            // Answered here rather than by the connection, so that the
            // access log records the 400.
            response.setKeepAlive(false);
            sendErrorResponse(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
            return;
        }
        // Only a properly ended body is marked ended; otherwise the connection closes after the
        // answer.
        if (complete)
            source.setBodyEnded();
        else
            response.setKeepAlive(false);
    }
    else
    {
        // Without a Content-Length, the body is read until the peer closes.
        const int64_t announced = request.hasContentLength() ? request.getContentLength64()
                                                             : Poco::Net::HTTPMessage::UNKNOWN_CONTENT_LENGTH;
        total = readPlainUploadBody(source, announced, count);
        // The peer closed early, so the connection is not kept.
        if (announced >= 0 && total < announced)
            response.setKeepAlive(false);
    }

    // The answer goes out even after an incomplete body, for example "size=5000" plus a newline
    // that the announced length counts.
    const std::string body = Poco::format("size=%?d", total);
    response.setContentLength64(static_cast<Poco::Int64>(body.size()) + 1);
    response.send() << body << std::endl;
}

void KavroRequestHandler::handleUploadStats(const std::string& guid, const std::string& updatePeriod,
                                            const std::string& testDuration, const std::string& index,
                                            Poco::Net::HTTPServerRequest& request,
                                            Poco::Net::HTTPServerResponse& response)
{
    // A guid is required. Without a usable one the answer is a bare 400, OPTIONS included, with no
    // CORS headers.
    if (guid.empty())
    {
        sendErrorResponse(response, Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
        return;
    }
    response.setContentType("application/jsonl; charset=UTF-8");
    addCorsHeaders(request, response, "GET");
    if (isMethod(request, Poco::Net::HTTPRequest::HTTP_OPTIONS))
    {
        response.setContentLength(0);
        response.send();
        return;
    }
    // The stats are sent chunked, so no length is announced, and HEAD gets only these headers.
    response.setChunkedTransferEncoding(true);
    if (isMethod(request, Poco::Net::HTTPRequest::HTTP_HEAD))
    {
        response.send();
        return;
    }
    // The text values are passed to parseUploadStatsRequest exactly as they came from the query.
    const UploadStatsRequest settings = parseUploadStatsRequest(updatePeriod, testDuration, index);
    // A client that hung up ends the stream and its connection at once.
    if (!writeUploadStats(m_server, guid, settings, [&response]() -> std::ostream& { return response.send(); }))
        response.setKeepAlive(false);
}
