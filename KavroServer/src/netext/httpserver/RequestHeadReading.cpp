#include "netext/httpserver/RequestHeadReading.h"

#include "netext/deadlines/HeadReceiveTimeout.h"
#include "netext/framing/HttpFraming.h"
#include "netext/httpserver/KavroHTTPServerRequest.h"
#include "netext/httpserver/KavroHTTPServerResponse.h"
#include "netext/httpserver/KavroHTTPServerSession.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

namespace
{
RequestHeadReading refused(Poco::Net::HTTPResponse::HTTPStatus status)
{
    return {RequestHeadReading::Kind::Refused, status};
}
} // namespace

RequestHeadReading readRequestHead(KavroHTTPServerSession& session, KavroHTTPServerResponse& response,
                                   Poco::Net::HTTPServerParams& params, std::chrono::steady_clock::time_point begun,
                                   std::optional<KavroHTTPServerRequest>& request)
{
    bool late = false;
    try
    {
        const HeadReceiveTimeout bound(session.socket(), begun,
                                       std::chrono::milliseconds(params.getTimeout().totalMilliseconds()));
        try
        {
            request.emplace(response, session, &params);
        }
        catch (const Poco::Exception& e)
        {
            // The head parser passes a failed receive on, or reports it as
            // a message error or a failed read.
            late = bound.late(&e) || bound.late(session.networkException());
            throw;
        }
    }
    catch (const Poco::Net::NoMessageException&)
    {
        if (!late)
            return {RequestHeadReading::Kind::Closed, Poco::Net::HTTPResponse::HTTP_OK};
        return refused(Poco::Net::HTTPResponse::HTTP_REQUEST_TIMEOUT);
    }
    catch (const Poco::Net::MessageException&)
    {
        return refused(late ? Poco::Net::HTTPResponse::HTTP_REQUEST_TIMEOUT
                            : Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
    }
    catch (const Poco::SyntaxException&)
    {
        // A Content-Length that is no number, met while the body stream is set up.
        return refused(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
    }
    catch (const Poco::Exception&)
    {
        // The time-out itself, or the parser's word for a failed read of
        // the request line.
        if (!late)
            throw;
        return refused(Poco::Net::HTTPResponse::HTTP_REQUEST_TIMEOUT);
    }
    // Where the body ends is unknown, or the line was no request line:
    // nothing after it can be read.
    if (request->bodyFraming().kind == RequestBodyFraming::Kind::Invalid)
        return refused(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
    switch (readHttpVersion(request->getVersion()))
    {
    case HttpVersion::Http10: break;
    case HttpVersion::Http11: request->setVersion(Poco::Net::HTTPMessage::HTTP_1_1); break;
    case HttpVersion::Unsupported: return refused(Poco::Net::HTTPResponse::HTTP_VERSION_NOT_SUPPORTED);
    case HttpVersion::Malformed: return refused(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
    }
    return {};
}

void answerRefusal(KavroHTTPServerSession& session, Poco::Net::HTTPResponse::HTTPStatus status)
{
    KavroHTTPServerResponse response(session);
    response.setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
    response.setStatusAndReason(status);
    response.setKeepAlive(false);
    response.send();
    session.setKeepAlive(false);
}
