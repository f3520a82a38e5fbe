#include "traceroute/ResultUploader.h"

#include "app/KavroServer.h"
#include "tls/TLSInitializer.h"
#include "traceroute/ResultBuilder.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/StreamCopier.h>

#include <memory>

namespace
{
std::unique_ptr<Poco::Net::HTTPClientSession> openSession(const Poco::URI& endpoint)
{
    if (endpoint.getScheme() == "http")
        return std::make_unique<Poco::Net::HTTPClientSession>(endpoint.getHost(), endpoint.getPort());
    const Poco::Net::Context::Ptr context = TLSInitializer::instance().defaultClientContext();
    return std::make_unique<Poco::Net::HTTPSClientSession>(endpoint.getHost(), endpoint.getPort(), context);
}
} // namespace

ResultUploader::ResultUploader(const std::string& url)
    : m_endpointUri(url)
{
}

void ResultUploader::acceptTracerouteResult(ResultBuilder& builder)
{
    doUpload(builder.encodedData(), builder.checksum());
}

void ResultUploader::doUpload(const std::string& payload, const std::string& checksum)
{
    const Poco::URI endpoint(m_endpointUri);
    // A failure to set up the session (the TLS context) is left to the caller.
    std::unique_ptr<Poco::Net::HTTPClientSession> session = openSession(endpoint);
    session->setKeepAlive(true);

    const std::string target = endpoint.getPath().empty() ? std::string("/") : endpoint.getPath();
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, target, Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("X-Transfer-Encoding", "base64");
    request.setContentType("application/octet-stream");
    request.set("X-Cache-Id", checksum);
    request.setContentLength(static_cast<std::streamsize>(payload.size()));
    request.set("User-Agent", KavroServer::getUserAgent());

    // Only the exception's own text is logged: the endpoint (which may carry user
    // information) is not.
    try
    {
        std::ostream& body = session->sendRequest(request);
        body << payload;
        Poco::Net::HTTPResponse response;
        std::istream& answer = session->receiveResponse(response);
        std::string text;
        Poco::StreamCopier::copyToString(answer, text);
        poco_debug_f2(logger(), "Result upload (status = %?d):\n%s", static_cast<int>(response.getStatus()), text);
    }
    catch (const Poco::Exception& e)
    {
        poco_error_f1(logger(), "Failed to upload traceroute. Exception caught: %s", e.displayText());
    }
}
