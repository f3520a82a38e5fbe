#pragma once

#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServerParams.h>

#include <chrono>
#include <optional>

class KavroHTTPServerRequest;
class KavroHTTPServerResponse;
class KavroHTTPServerSession;

// What became of reading a request head.
struct RequestHeadReading
{
    enum class Kind
    {
        Read,    // the request is set and may be answered
        Closed,  // the peer closed before the head's first byte: no answer
        Refused  // answer status (see answerRefusal) and end the connection
    };
    Kind kind = Kind::Read;
    Poco::Net::HTTPResponse::HTTPStatus status = Poco::Net::HTTPResponse::HTTP_OK;
};

// Reads one request head from the session by the rules every HTTP head of
// the server meets, whatever its target (a WebSocket upgrade's included):
// the head must be whole within the receive time-out from begun (408
// otherwise); a head that breaks the grammar or a limit, whose lines do not
// all end with CR LF, that folds a line or holds a field line without a
// colon (see HeadLines), that the peer ends before its empty line, whose
// body framing is unclear (see requestBodyFraming) or whose version is not
// HTTP/ digit '.' digit is refused 400; a version of another major than 1 (or HTTP/0.x) is refused
// 505. A version HTTP/1.2 to HTTP/1.9 is read as HTTP/1.1, the highest the
// server speaks, so that no answer carries a version the server does not
// speak. request is set once a head was read, refused or not.
RequestHeadReading readRequestHead(KavroHTTPServerSession& session, KavroHTTPServerResponse& response,
                                   Poco::Net::HTTPServerParams& params, std::chrono::steady_clock::time_point begun,
                                   std::optional<KavroHTTPServerRequest>& request);

// The answer to a refused head or request: the status, an HTTP/1.1 status
// line, an empty body, and the connection ends after it.
void answerRefusal(KavroHTTPServerSession& session, Poco::Net::HTTPResponse::HTTPStatus status);
