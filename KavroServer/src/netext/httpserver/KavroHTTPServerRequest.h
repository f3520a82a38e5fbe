#pragma once

#include "netext/framing/HttpFraming.h"
#include "netext/httpserver/KavroHTTPServerResponse.h"
#include "netext/httpserver/KavroHTTPServerSession.h"
#include "netext/framing/RawBodySource.h"
#include "netext/httpserver/WholeBody.h"

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/SocketAddress.h>

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>

class ChunkedBodyStream;

// One request of a keep-alive connection: the header read by
// parseRequestHead from the connection's reusable header stream (every field
// value as the client sent it), plus raw reads of the request body from the
// connection. The body stream the framework interface offers is made only
// when asked for.
class KavroHTTPServerRequest : public Poco::Net::HTTPServerRequest, public RawBodySource
{
public:
    // Reads the request header from the session; raises the framework's
    // message exceptions as parseRequestHead does,
    // RequestFramingException for a head line that breaks HeadLines, and
    // Poco::Net::MessageException for a head the peer ended before its empty
    // line.
    KavroHTTPServerRequest(KavroHTTPServerResponse& response, KavroHTTPServerSession& session,
                           Poco::Net::HTTPServerParams* params);
    ~KavroHTTPServerRequest() override;

    // The body as the framework's request gives it: by chunks (read strictly,
    // see ChunkedBodyStream: broken framing raises RequestFramingException
    // out of the stream's reads), by Content-Length, empty for GET, HEAD and
    // DELETE without a length, else up to the end of the connection.
    std::istream& stream() override;
    const Poco::Net::SocketAddress& clientAddress() const override { return *m_clientAddress; }
    const Poco::Net::SocketAddress& serverAddress() const override { return *m_serverAddress; }
    const Poco::Net::HTTPServerParams& serverParams() const override { return *m_params; }
    Poco::Net::HTTPServerResponse& response() const override { return m_response; }
    bool secure() const override;

    // The connection's session (and with it the data attached to it).
    KavroHTTPServerSession& session() { return m_kavroSession; }

    // Reads at most length body bytes: bytes the session already holds first
    // (and only those), otherwise one receive. Returns the count, 0 when the
    // peer closed. Knows nothing of Content-Length or chunked framing.
    int readBytes(char* buffer, int64_t length) override;

    // One byte of the body (buffered, or one receive), -1 when the peer
    // closed. Used for reading chunk framing without consuming bytes that
    // belong to a following request.
    int readByte() override;

    // Whether the request asks to keep the connection (see asksKeepAlive in
    // FieldNames.h: every Connection field's options count).
    bool asksKeepAlive() const;

    // Where the body ends, as the header tells (see requestBodyFraming).
    const RequestBodyFraming& bodyFraming() const { return m_framing; }

    // Reads the whole body (see readWholeBody), at most maxBytes of it,
    // through the raw reads above: what is left of it afterwards is dropped
    // or ends the connection as for any handler.
    WholeBody bodyReadWhole(std::size_t maxBytes);

    // Tells that a chunked body has been read to its end: the raw reads above
    // know nothing of chunks, so only the reader can tell.
    void setBodyEnded() { m_bodyEnded = true; }

    // Reads and drops what the handler left of the body, so that none of it
    // is ever taken for a following request. At most limit bytes are read,
    // and on a thread that must not wait (mayWait false) only bytes already
    // received. False when the connection has to end after the answer
    // instead: a body longer than that, a chunked body read raw and not to
    // its end (see setBodyEnded()), a peer that closed or failed before the
    // body ended, chunk framing that breaks.
    bool discardUnreadBody(int64_t limit, bool mayWait);

private:
    KavroHTTPServerResponse& m_response;
    KavroHTTPServerSession& m_kavroSession;
    Poco::Net::HTTPServerParams::Ptr m_params;
    const Poco::Net::SocketAddress* m_clientAddress = nullptr;
    const Poco::Net::SocketAddress* m_serverAddress = nullptr;
    std::unique_ptr<std::istream> m_body;
    ChunkedBodyStream* m_chunkedBody = nullptr; // m_body, when the body is chunked
    RequestBodyFraming m_framing;
    int64_t m_bodyRead = 0; // through readBytes() and readByte()
    bool m_bodyEnded = false;
};
