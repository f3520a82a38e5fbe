#include "traceroute/ResultUploader.h"

#include "app/BoundedAnswer.h"
#include "app/KavroHTTPClientSession.h"
#include "app/KavroServer.h"
#include "traceroute/ResultBuilder.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Timespan.h>

namespace
{
const int kUploadTimeoutSeconds = 60;
}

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
    KavroHTTPClientSession session(endpoint);
    session.setKeepAlive(true);
    // The framework's default session time-out (60 s), which the upload has
    // always had.
    session.setTimeout(Poco::Timespan(kUploadTimeoutSeconds, 0));

    const std::string target = endpoint.getPath().empty() ? std::string("/") : endpoint.getPath();
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_POST, target, Poco::Net::HTTPMessage::HTTP_1_1);
    request.set("X-Transfer-Encoding", "base64");
    request.setContentType("application/octet-stream");
    request.set("X-Cache-Id", checksum);
    request.setContentLength(static_cast<std::streamsize>(payload.size()));
    request.set("User-Agent", KavroServer::getUserAgent());

    // Only the exception's own text is logged: the endpoint (which may carry user
    // information) is not. An answer longer than a status line's worth of text
    // is not read on: the upload fails and the connection is dropped.
    try
    {
        std::ostream& body = session.sendRequest(request);
        body << payload;
        Poco::Net::HTTPResponse response;
        std::istream& answer = session.receiveResponse(response);
        const std::string text = readBoundedAnswer(answer, KavroHTTPClientSession::kStatusAnswerMaxBytes);
        poco_debug_f2(logger(), "Result upload (status = %?d):\n%s", static_cast<int>(response.getStatus()), text);
    }
    catch (const Poco::Exception& e)
    {
        poco_error_f1(logger(), "Failed to upload traceroute. Exception caught: %s", e.displayText());
    }
}
