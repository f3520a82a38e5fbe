// The ACME challenge endpoint: values the certificate service posts while
// this server's certificate request is open, and reads back.
#include "http/KavroRequestHandler.h"

#include "app/KavroServer.h"
#include "netext/httpserver/KavroHTTPServerRequest.h"
#include "tls/TLSCertificateManager.h"

#include <Poco/Logger.h>
#include <Poco/URI.h>

#include <sstream>
#include <string>

namespace
{
// "/.well-known/acme-challenge/": the token follows it.
const std::size_t kAcmeChallengePrefixLength = 28;
} // namespace

void KavroRequestHandler::handleAcmeChallenge(Poco::Net::HTTPServerRequest& request,
                                              Poco::Net::HTTPServerResponse& response)
{
    TLSCertificateGenerator& generator = m_server.certificateManager().generator;
    const std::string token = Poco::URI(request.getURI()).getPath().substr(kAcmeChallengePrefixLength);
    const std::string& method = request.getMethod();
    if (method == Poco::Net::HTTPRequest::HTTP_POST)
    {
        // Values are taken only while this server asks for a certificate.
        if (!generator.generatingLECert())
        {
            sendErrorResponse(response, Poco::Net::HTTPResponse::HTTP_PRECONDITION_FAILED);
            return;
        }
        if (!ChallengeStore::isValidAcmeToken(token))
        {
            sendErrorResponse(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
            return;
        }
        // A value is stored only from a body that arrived whole: a client
        // that stops part-way must not leave a part of its value behind.
        const WholeBody body =
            dynamic_cast<KavroHTTPServerRequest&>(request).bodyReadWhole(ChallengeStore::kMaxValueBytes);
        if (!body.whole())
        {
            poco_information_f2(logger(), "ACME challenge value for token %s not stored: %s", token,
                                std::string(wholeBodyFault(body.outcome)));
            // The rest of a body cut short or stalled is not coming; what is
            // left of a body too long is handled as any unread body is.
            if (body.outcome != WholeBody::Outcome::TooLong)
                response.setKeepAlive(false);
            sendErrorResponse(response, wholeBodyRefusal(body.outcome));
            return;
        }
        std::istringstream value(body.bytes);
        switch (generator.addChallenge(token, ChallengeStore::readValue(value)))
        {
        case ChallengeStore::AddResult::Stored: sendEmptyResponse(response); break;
        case ChallengeStore::AddResult::Full:
            sendErrorResponse(response, Poco::Net::HTTPResponse::HTTP_SERVICE_UNAVAILABLE);
            break;
        case ChallengeStore::AddResult::InvalidToken:
            sendErrorResponse(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
            break;
        }
        return;
    }
    if (method == Poco::Net::HTTPRequest::HTTP_DELETE && ChallengeStore::isValidAcmeToken(token))
    {
        generator.removeChallenge(token);
        sendEmptyResponse(response);
        return;
    }
    if (method == Poco::Net::HTTPRequest::HTTP_GET)
    {
        const Poco::SharedPtr<std::string> value = generator.getChallenge(token);
        if (value)
        {
            response.setContentLength64(static_cast<Poco::Int64>(value->size()));
            response.send() << *value;
            return;
        }
    }
    sendErrorResponse(response, Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
}
