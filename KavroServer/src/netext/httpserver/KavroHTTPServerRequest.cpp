/*
 * Builds a request from the session's header stream and offers the handler its body as a stream
 * chosen by the framing, as counted raw reads, or as one whole read. The constructor parses the
 * head and refuses broken lines or a head cut before its empty line. It also records the body
 * framing, which later steps rely on. Once a body stream exists, discardUnreadBody() drops the
 * rest through it; otherwise it compares m_bodyRead with the framed length.
 */
#include "netext/httpserver/KavroHTTPServerRequest.h"

#include "netext/framing/ChunkedBodyReader.h"
#include "netext/framing/FieldNames.h"
#include "netext/framing/RequestHeadParser.h"
#include "netext/httpserver/KavroHTTPHeaderInputStream.h"

#include <Poco/Net/HTTPFixedLengthStream.h>
#include <Poco/Net/HTTPStream.h>
#include <Poco/Net/NetException.h>
#include <Poco/String.h>

#include <algorithm>

KavroHTTPServerRequest::KavroHTTPServerRequest(KavroHTTPServerResponse& response, KavroHTTPServerSession& session,
                                               Poco::Net::HTTPServerParams* params)
    : m_response(response), m_kavroSession(session), m_params(params, true)
{
    KavroHTTPHeaderInputStream& header = session.headerStream();
    // The previous request's line and end state would otherwise carry into this head.
    header.reset();
    try
    {
        // Every field value as the client sent it (see parseRequestHead).
        parseRequestHead(*header.rdbuf(), *this);
    }
    catch (...)
    {
        // The header's block is given back on every path, including a failed parse.
        header.release();
        throw;
    }
    header.release();
    // Both checks read flags that survive release().
    if (header.linesBroken())
        throw RequestFramingException("Head line without CR LF, or folded");
    // The parser takes the end of the stream for the end of the head.
    if (!header.ended())
        throw Poco::Net::MessageException("Head ended by the peer before its empty line");
    m_framing = requestBodyFraming(*this);
    // A HEAD request tells the response to send no body.
    response.setHeadRequest(getMethod() == Poco::Net::HTTPRequest::HTTP_HEAD);
    // Taken once the header arrived, as the framework's request does (once
    // per connection: they stay the same).
    m_clientAddress = &session.connectionClientAddress();
    m_serverAddress = &session.connectionServerAddress();
}

KavroHTTPServerRequest::~KavroHTTPServerRequest() = default;

std::istream& KavroHTTPServerRequest::stream()
{
    // Made once, on the first call, and kept so that discardUnreadBody() can go on through it.
    if (!m_body)
    {
        // Chunked encoding takes precedence over a Content-Length.
        if (getChunkedTransferEncoding())
        {
            auto chunked = std::make_unique<ChunkedBodyStream>(*this);
            m_chunkedBody = chunked.get();
            m_body = std::move(chunked);
        }
        else if (hasContentLength())
            m_body = std::make_unique<Poco::Net::HTTPFixedLengthInputStream>(m_kavroSession, getContentLength64());
        else if (getMethod() == HTTP_GET || getMethod() == HTTP_HEAD || getMethod() == HTTP_DELETE)
            m_body = std::make_unique<Poco::Net::HTTPFixedLengthInputStream>(m_kavroSession, 0);
        else
            m_body = std::make_unique<Poco::Net::HTTPInputStream>(m_kavroSession);
    }
    return *m_body;
}

bool KavroHTTPServerRequest::asksKeepAlive() const
{
    std::string options;
    // Repeated Connection fields are joined with commas: "keep-alive" and "Upgrade" give
    // "keep-alive,Upgrade". The loop stops at the first field with another name.
    for (auto it = find(CONNECTION); it != end() && Poco::icompare(it->first, CONNECTION) == 0; ++it)
        options.append(options.empty() ? "" : ",").append(it->second);
    return ::asksKeepAlive(getVersion() == HTTP_1_0, options);
}

bool KavroHTTPServerRequest::secure() const
{
    return m_kavroSession.socket().secure();
}

int KavroHTTPServerRequest::readBytes(char* buffer, int64_t length)
{
    const int n = m_kavroSession.readRaw(buffer, length);
    // Negative results (errors) are not counted as body bytes.
    m_bodyRead += std::max(n, 0);
    return n;
}

int KavroHTTPServerRequest::readByte()
{
    const int c = m_kavroSession.readByte();
    if (c >= 0)
        ++m_bodyRead;
    return c;
}

WholeBody KavroHTTPServerRequest::bodyReadWhole(std::size_t maxBytes)
{
    WholeBody body = readWholeBody(*this, m_framing, maxBytes);
    // A whole chunked body is marked ended, so a later discard knows nothing is left.
    if (body.whole() && m_framing.kind == RequestBodyFraming::Kind::Chunked)
        setBodyEnded();
    return body;
}

bool KavroHTTPServerRequest::discardUnreadBody(int64_t limit, bool mayWait)
{
    switch (m_framing.kind)
    {
    // With no body, nothing remains; an invalid framing never lets the connection stay alive.
    case RequestBodyFraming::Kind::None: return true;
    case RequestBodyFraming::Kind::Invalid: return false;
    case RequestBodyFraming::Kind::Chunked:
        // Raw reads know nothing of chunks: only a stream can go on.
        if (m_bodyEnded || !m_chunkedBody)
            return m_bodyEnded;
        break;
    case RequestBodyFraming::Kind::Length: break;
    }
    try
    {
        if (m_body)
        {
            // The handler read through the body stream, which knows what is left.
            if (!mayWait)
                return false;
            // Ignoring limit + 1 exposes a rest that is too long: with a limit of 65536, a count
            // of 65537 means more was left.
            m_body->ignore(static_cast<std::streamsize>(limit) + 1);
            return m_body->gcount() <= limit && (m_chunkedBody ? m_chunkedBody->ended() : m_body->eof());
        }
        // With a length of 1000 and 400 already read, 600 are left. Without mayWait, all 600 must
        // already be in the session's buffer.
        int64_t left = m_framing.length - m_bodyRead;
        if (left > limit || (!mayWait && left > m_kavroSession.bufferedBytes()))
            return false;
        char buffer[4096];
        while (left > 0)
        {
            const int n = readBytes(buffer, std::min<int64_t>(left, sizeof buffer));
            if (n <= 0)
                return false;
            left -= n;
        }
        return true;
    }
    catch (const Poco::Exception&)
    {
        // A time-out, a network failure or broken chunk framing: the answer
        // is out, the connection ends.
        return false;
    }
}
