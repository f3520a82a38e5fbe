/*
 * Makes the framework's answer reading strict: a head cut short by a network failure rethrows that
 * failure, and an answer that has a body gets its own stream over this session's bytes, framed by
 * chunked encoding, by its length or by the connection's close.
 */
#include "netext/outbound/OutboundHTTPClientSession.h"

#include <Poco/Exception.h>

OutboundHTTPClientSession::OutboundHTTPClientSession(const Poco::Net::StreamSocket& socket)
    : Poco::Net::HTTPClientSession(socket)
{
}

OutboundHTTPClientSession::~OutboundHTTPClientSession() = default;

std::istream& OutboundHTTPClientSession::receiveResponse(Poco::Net::HTTPResponse& response)
{
    // The earlier answer's stream goes before its buffer, so a failure below leaves no stream over
    // an old body.
    m_bodyStream.reset();
    m_body.reset();
    std::istream& framework = Poco::Net::HTTPClientSession::receiveResponse(response);
    // The framework's head reader ends the head where its stream failed.
    if (const Poco::Exception* failure = networkException())
        failure->rethrow();

    const int status = static_cast<int>(response.getStatus());
    // Answers below 200, and 204 and 304, carry no body, so the framework's stream is returned as
    // it is.
    if (status < 200 || status == Poco::Net::HTTPResponse::HTTP_NO_CONTENT ||
        status == Poco::Net::HTTPResponse::HTTP_NOT_MODIFIED)
        return framework;
    // The session itself feeds the buffer through its private AnswerBodySource side.
    AnswerBodySource& source = *this;
    if (response.getChunkedTransferEncoding())
        m_body = std::make_unique<AnswerBodyStreamBuf>(source, AnswerBodyStreamBuf::Framing::Chunked);
    else if (response.hasContentLength())
        m_body = std::make_unique<AnswerBodyStreamBuf>(source, AnswerBodyStreamBuf::Framing::Length,
                                                       static_cast<std::uint64_t>(response.getContentLength64()));
    else
        m_body = std::make_unique<AnswerBodyStreamBuf>(source, AnswerBodyStreamBuf::Framing::UntilClose);
    m_bodyStream = std::make_unique<std::istream>(m_body.get());
    // A failed read throws its cause to the reader.
    m_bodyStream->exceptions(std::ios::badbit);
    return *m_bodyStream;
}
