#pragma once

#include <Poco/Any.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class HttpLoggerContext;
class KavroHTTPServerResponse;
struct BodyLayout;

class CorsHeaderGenerator;
class KavroServer;

// Answers one HTTP request of a test connection: routes method and path to
// the test endpoints (downloads, uploads, upload statistics, latency,
// identity and policy answers) and writes their CORS headers.
class KavroRequestHandler : public Poco::Net::HTTPRequestHandler
{
public:
    explicit KavroRequestHandler(KavroServer& server);
    ~KavroRequestHandler() override;

    void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override;

    // The data attached to the HTTP session of the request's connection (a
    // KavroSessionData, attached on first use); an empty value when the
    // request has no framework session.
    static const Poco::Any& getKavroSessionData(Poco::Net::HTTPServerRequest& request);

    // Counts a test of a client without GUID, at most once per connection.
    void recordUnidentifiedTest(Poco::Net::HTTPServerRequest& request);

    static bool isMethod(const Poco::Net::HTTPServerRequest& request, const std::vector<std::string>& methods);
    static bool isMethod(const Poco::Net::HTTPServerRequest& request, const std::string& method);
    static void sendEmptyResponse(Poco::Net::HTTPServerResponse& response);
    static void sendErrorResponse(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status);
    static void sendErrorResponse(Poco::Net::HTTPServerResponse& response, Poco::Net::HTTPResponse::HTTPStatus status,
                                  const std::string& reason);

    // HTTP downloads send the download block from here on, after its "DOWNLOAD " prefix.
    static constexpr int64_t kDownloadBlockOffset = 9;
    // A /download stops after the piece during which this many microseconds passed.
    static constexpr int64_t kDownloadTimeLimitMicros = 15LL * 1000000LL;

private:
    void handleDefault(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    void handleIndex(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    void handleHello(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    void handleServerId(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    void handleCapabilities(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    void handleV3Latency(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    void handleV2Latency(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    void handleGetIP(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    void handleUptime(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    void handlePolicyFileRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    void handleAuthTokenChallenge(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);
    void handleAcmeChallenge(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response);

    // Writes the head of a download of length bytes. Returns the response to
    // write the body to, or null when the request takes no body (OPTIONS, HEAD).
    KavroHTTPServerResponse* startDownload(const std::string& guid, Poco::Net::HTTPServerRequest& request,
                                           Poco::Net::HTTPServerResponse& response, const std::string& contentType,
                                           int64_t length);
    void handleV3Download(const std::string& guid, Poco::Net::HTTPServerRequest& request,
                          Poco::Net::HTTPServerResponse& response, int64_t size);
    void handleV2Download(const std::string& guid, Poco::Net::HTTPServerRequest& request,
                          Poco::Net::HTTPServerResponse& response, const std::string& sizeText);
    // Leaves the download's body to the connection, which sends it without
    // this thread (see KavroHTTPServerResponse::deferBody), with the
    // transfer's statistics and access-log record kept as when the handler
    // writes it; false when the handler must write it itself. timeLimit:
    // microseconds after which the body stops short (none when unset; zero
    // or less: at once); alreadySent: the body's first bytes, written by the
    // handler.
    bool deferDownloadBody(const std::string& guid, KavroHTTPServerResponse& raw, const BodyLayout& layout,
                           std::optional<int64_t> timeLimit, int64_t alreadySent);
    void handleUpload(const std::string& guid, Poco::Net::HTTPServerRequest& request,
                      Poco::Net::HTTPServerResponse& response);
    void handleUploadStats(const std::string& guid, const std::string& updatePeriod, const std::string& testDuration,
                           const std::string& index, Poco::Net::HTTPServerRequest& request,
                           Poco::Net::HTTPServerResponse& response);

    // The common answer: content type, CORS headers, then for OPTIONS an
    // empty body, for HEAD the header alone, otherwise body and a line feed.
    void sendTextAnswer(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                        const std::string& contentType, const std::string& body, const std::string& corsMethod);
    void addCorsHeaders(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                        const std::string& method);
    void requestTraceroute(const std::string& guid, Poco::Net::HTTPServerRequest& request);

    CorsHeaderGenerator* m_corsHeaderGenerator;
    KavroServer& m_server;
    // Body bytes of a download that went out, for the access log (see
    // HttpLoggerContext).
    long m_bytesWritten = -1;
    // The access-log scope of the request being handled.
    HttpLoggerContext* m_logContext = nullptr;
    // Decoded value of the "ct" query parameter, taken out of the request URI
    // before anything logs it.
    std::string m_corsQueryToken;
};
