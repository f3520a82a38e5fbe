/*
 * Extends the framework's server response with a raw path: sendRaw() writes the header into its
 * own output stream, and writeBytes() puts body bytes straight onto the session.
 */
#include "netext/KavroHTTPServerResponse.h"

#include <Poco/Bugcheck.h>

KavroHTTPServerResponse::KavroHTTPServerResponse(KavroHTTPServerSession& session)
    : Poco::Net::HTTPServerResponseImpl(session), m_session(session)
{
}

KavroHTTPServerResponse::~KavroHTTPServerResponse() = default;

KavroHTTPHeaderOutputStream& KavroHTTPServerResponse::sendRaw()
{
    poco_assert_msg(!sent(), "!_pStream");
    // Chunked coding is turned off because raw body bytes go out unframed, so the header must not
    // announce chunks.
    setChunkedTransferEncoding(false);
    m_rawStream = std::make_unique<KavroHTTPHeaderOutputStream>(m_session);
    // The header only lands in the stream's buffer; nothing reaches the peer until the caller
    // calls sync() on the returned stream.
    write(*m_rawStream);
    return *m_rawStream;
}

int KavroHTTPServerResponse::writeBytes(const char* buffer, int64_t length)
{
    return m_session.writeRaw(buffer, length);
}

bool KavroHTTPServerResponse::sent() const
{
    // A raw header counts as sent, so sendRaw's assertion and any caller of sent() both see it.
    return m_rawStream != nullptr || Poco::Net::HTTPServerResponseImpl::sent();
}
