/*
 * Builds a framework request whose header is parsed from the session's reusable header stream,
 * picks a body stream to match the framing on first use, and offers raw reads through the session.
 * The header stream is reset before parsing and released after it, also when parsing throws, so
 * the next request on the connection finds it ready.
 */
#include "netext/KavroHTTPServerRequest.h"

#include "netext/KavroHTTPHeaderInputStream.h"

#include <Poco/Net/HTTPChunkedStream.h>
#include <Poco/Net/HTTPFixedLengthStream.h>
#include <Poco/Net/HTTPStream.h>

KavroHTTPServerRequest::KavroHTTPServerRequest(KavroHTTPServerResponse& response, KavroHTTPServerSession& session,
                                               Poco::Net::HTTPServerParams* params)
    : m_response(response), m_kavroSession(session), m_params(params, true)
{
    KavroHTTPHeaderInputStream& header = session.headerStream();
    header.reset();
    try
    {
        read(header);
    }
    catch (...)
    {
        header.release();
        throw;
    }
    header.release();
    // Tells the response, from the method just parsed, whether it answers a HEAD request.
    response.setHeadRequest(getMethod() == Poco::Net::HTTPRequest::HTTP_HEAD);
    // Taken once the header arrived, as the framework's request does.
    m_clientAddress = session.clientAddress();
    m_serverAddress = session.serverAddress();
}

KavroHTTPServerRequest::~KavroHTTPServerRequest() = default;

std::istream& KavroHTTPServerRequest::stream()
{
    // The stream is created once and kept, so later calls return the same stream and a partly read
    // body continues where it stopped.
    if (!m_body)
    {
        // Chunked coding is checked first, so its framing is used even when a Content-Length is
        // also present.
        if (getChunkedTransferEncoding())
            m_body = std::make_unique<Poco::Net::HTTPChunkedInputStream>(m_kavroSession);
        else if (hasContentLength())
            m_body = std::make_unique<Poco::Net::HTTPFixedLengthInputStream>(m_kavroSession, getContentLength64());
        else if (getMethod() == HTTP_GET || getMethod() == HTTP_HEAD || getMethod() == HTTP_DELETE)
            m_body = std::make_unique<Poco::Net::HTTPFixedLengthInputStream>(m_kavroSession, 0);
        else
            m_body = std::make_unique<Poco::Net::HTTPInputStream>(m_kavroSession);
    }
    return *m_body;
}

bool KavroHTTPServerRequest::secure() const
{
    return m_kavroSession.socket().secure();
}

int KavroHTTPServerRequest::readBytes(char* buffer, int64_t length)
{
    return m_kavroSession.readRaw(buffer, length);
}

int KavroHTTPServerRequest::readByte()
{
    return m_kavroSession.readByte();
}
