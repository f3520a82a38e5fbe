#include "netext/httpserver/KavroHTTPServerResponse.h"

#include "netext/sending/BodySend.h"
#include "netext/httpserver/HttpResponseHead.h"
#include "netext/httpserver/KavroHTTPResponseStream.h"

#include <Poco/Bugcheck.h>
#include <Poco/Exception.h>

#include <algorithm>

KavroHTTPServerResponse::KavroHTTPServerResponse(KavroHTTPServerSession& session)
    : Poco::Net::HTTPServerResponseImpl(session), m_session(session)
{
}

KavroHTTPServerResponse::~KavroHTTPServerResponse()
{
    // What the handler left in the buffer goes out now (a failure is
    // recorded in the stream and the session, never thrown from here).
    if (m_stream)
    {
        try
        {
            m_stream->finish();
        }
        catch (...)
        {
        }
    }
    // A body deferred to the loop notes its own as it ends, later.
    if (m_sendDeadline)
        m_session.noteBodyDeadline(*m_sendDeadline);
}

std::ostream& KavroHTTPServerResponse::send()
{
    poco_assert(!sent());
    const HTTPStatus status = getStatus();
    const bool headOnly = m_headRequest || status < 200 || status == HTTP_NO_CONTENT || status == HTTP_NOT_MODIFIED;
    if (!headOnly && (getChunkedTransferEncoding() || !hasContentLength()))
        return Poco::Net::HTTPServerResponseImpl::send();

    KavroHTTPResponseStream& stream = m_session.responseStream();
    std::string& head = stream.headText();
    head.clear();
    appendResponseHead(*this, head);
    const int64_t headLength = static_cast<int64_t>(head.size());
    stream.start(head, headOnly ? headLength : headLength + getContentLength64());
    m_stream = &stream;
    return stream;
}

void KavroHTTPServerResponse::sendBuffer(const void* buffer, std::size_t length)
{
    setContentLength64(static_cast<Poco::Int64>(length));
    setChunkedTransferEncoding(false);
    std::ostream& out = send();
    if (!m_headRequest)
        out.write(static_cast<const char*>(buffer), static_cast<std::streamsize>(length));
    out.flush();
}

void KavroHTTPServerResponse::sendFile(const std::string&, const std::string&)
{
    throw Poco::NotImplementedException("test connections serve no files");
}

KavroHTTPHeaderOutputStream& KavroHTTPServerResponse::sendRaw()
{
    poco_assert_msg(!sent(), "!_pStream");
    setChunkedTransferEncoding(false);
    m_bulkSend = std::make_unique<BulkSendScope>(m_session.socket());
    m_rawStream = std::make_unique<KavroHTTPHeaderOutputStream>(m_session);
    write(*m_rawStream);
    return *m_rawStream;
}

int KavroHTTPServerResponse::writeBytes(const char* buffer, int64_t length)
{
    if (m_bulkSend)
        m_bulkSend->share();
    // One send time-out for the whole body, from its first write.
    if (!m_sendDeadline)
        m_sendDeadline = bodyDeadline(m_session.socket());
    const int64_t before = m_session.rawBytes();
    try
    {
        const int n = m_session.writeRawWithin(buffer, length, *m_sendDeadline);
        m_bodyBytesSent += std::max(n, 0);
        return n;
    }
    catch (...)
    {
        m_bodyBytesSent += m_session.rawBytes() - before;
        throw;
    }
}

PendingBody* KavroHTTPServerResponse::deferBody(const BodyLayout& layout, int64_t alreadySent)
{
    poco_assert(m_rawStream != nullptr);
    // Not among few bulk senders: a few fast connections are served faster
    // by their own threads, which write the next body without a hand-over in
    // between.
    if (alreadySent >= layout.total() || !m_bulkSend || BulkSendScope::active() <= FEW_BULK_SENDERS ||
        !m_session.pendingBodyAllowed() || m_session.socket().secure() || m_session.pendingBody())
        return nullptr;
    m_session.setPendingBody(
        std::make_unique<PendingBody>(m_session.socket(), layout, std::move(m_bulkSend), alreadySent, m_sendDeadline));
    return m_session.pendingBody();
}

void KavroHTTPServerResponse::write(std::ostream& ostr) const
{
    std::string head;
    appendResponseHead(*this, head);
    ostr.write(head.data(), static_cast<std::streamsize>(head.size()));
}

bool KavroHTTPServerResponse::sent() const
{
    return m_stream != nullptr || m_rawStream != nullptr || Poco::Net::HTTPServerResponseImpl::sent();
}
