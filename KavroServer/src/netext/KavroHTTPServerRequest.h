#pragma once

#include "netext/KavroHTTPServerResponse.h"
#include "netext/KavroHTTPServerSession.h"

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequestImpl.h>

#include <cstdint>

// The framework's server request (header parsed by the framework) plus raw
// reads of the request body from the connection.
class KavroHTTPServerRequest : public Poco::Net::HTTPServerRequestImpl
{
public:
    // Reads the request header from the session; raises the framework's
    // message exceptions as the framework's request does.
    KavroHTTPServerRequest(KavroHTTPServerResponse& response, KavroHTTPServerSession& session,
                           Poco::Net::HTTPServerParams* params);
    ~KavroHTTPServerRequest() override;

    // Reads at most length body bytes: bytes the session already holds first
    // (and only those), otherwise one receive. Returns the count, 0 when the
    // peer closed. Knows nothing of Content-Length or chunked framing.
    int readBytes(char* buffer, int64_t length);

    // One byte of the body (buffered, or one receive), -1 when the peer
    // closed. Used for reading chunk framing without consuming bytes that
    // belong to a following request.
    int readByte();

private:
    KavroHTTPServerSession& m_kavroSession;
};
