/*
 * Decides whether an upgrade head may go on to the handshake; the body check reads the framing the
 * caller already worked out, while the field and target checks read the parsed request itself, so
 * the verdict needs no further bytes from the connection.
 */
#include "http/WebSocketUpgrade.h"

#include "http/HttpTarget.h"

#include <Poco/Exception.h>
#include <Poco/String.h>

#include <string>

namespace
{
// Counts every field whose name matches case-insensitively; zero counts as once, so a missing
// field is left to the handshake.
bool once(const Poco::Net::HTTPRequest& request, const std::string& name)
{
    int count = 0;
    for (const auto& field : request)
        count += Poco::icompare(field.first, name) == 0 ? 1 : 0;
    return count <= 1;
}

// A target that throws while being read is refused just like one that reads as nothing.
bool targetReads(const Poco::Net::HTTPRequest& request)
{
    try
    {
        return readHttpTarget(request.getMethod(), request.getURI()).has_value();
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}
} // namespace

Poco::Net::HTTPResponse::HTTPStatus upgradeRefusal(const Poco::Net::HTTPRequest& request,
                                                   const RequestBodyFraming& framing)
{
    const bool body = framing.kind == RequestBodyFraming::Kind::Chunked ||
                      framing.kind == RequestBodyFraming::Kind::Invalid ||
                      (framing.kind == RequestBodyFraming::Kind::Length && framing.length > 0);
    if (request.getVersion() != Poco::Net::HTTPMessage::HTTP_1_1 || body || !targetReads(request) ||
        !once(request, "Sec-WebSocket-Key") || !once(request, "Sec-WebSocket-Version"))
        return Poco::Net::HTTPResponse::HTTP_BAD_REQUEST;
    return Poco::Net::HTTPResponse::HTTP_OK;
}
