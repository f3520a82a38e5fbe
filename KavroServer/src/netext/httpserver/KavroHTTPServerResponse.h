#pragma once

#include "netext/sending/BulkSendScope.h"
#include "netext/httpserver/KavroHTTPHeaderOutputStream.h"
#include "netext/httpserver/KavroHTTPResponseStream.h"
#include "netext/httpserver/KavroHTTPServerSession.h"
#include "netext/sending/PendingBody.h"
#include "netext/deadlines/SendDeadline.h"

#include <Poco/Net/HTTPServerResponseImpl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>

// The framework's server response, with answers of a known length (and
// answers without a body) written through the connection's reusable response
// stream, so that head and a small body leave in one send; plus two raw
// operations: sending the header without creating a body stream, and writing
// body bytes straight to the connection. Chunked answers and answers of
// unknown length go through the framework's streams.
class KavroHTTPServerResponse : public Poco::Net::HTTPServerResponseImpl
{
public:
    explicit KavroHTTPServerResponse(KavroHTTPServerSession& session);
    ~KavroHTTPServerResponse() override;

    // Set by the request once its method is known: the answer to HEAD is the
    // head alone, whatever its Content-Length says.
    void setHeadRequest(bool head) { m_headRequest = head; }

    // As the framework's send(): the head alone for HEAD, 1xx, 204 and 304;
    // otherwise head and body, the body cut at Content-Length. Everything
    // buffered is written when the stream is flushed, when the buffer is full
    // and at the latest when the response ends.
    std::ostream& send() override;

    // Head and the given bytes as the body (the head alone for HEAD).
    void sendBuffer(const void* buffer, std::size_t length) override;

    // Files are never served on test connections: refuses with
    // Poco::NotImplementedException.
    void sendFile(const std::string& path, const std::string& mediaType) override;

    // Writes the status line and headers into a header stream and returns it;
    // nothing reaches the wire before sync() of that stream. Chunked transfer
    // encoding is turned off; Content-Length is neither added nor checked, so
    // the caller sets it beforehand and writes exactly that many bytes. Allowed
    // once, and only while nothing was sent. The body that follows counts as
    // a bulk send until the response ends (see BulkSendScope).
    KavroHTTPHeaderOutputStream& sendRaw();

    // Writes the bytes, waiting for the socket while it takes nothing, and
    // returns the count written: all of them, unless a send failed. A peer
    // that takes nothing for the socket's send time-out fails the write
    // (see SendDeadline), however the wait is split among the sends.
    int writeBytes(const char* buffer, int64_t length);
    // Bytes of the body that went out through writeBytes(), those of a write
    // that failed part-way included.
    int64_t bodyBytesSent() const { return m_bodyBytesSent; }

    // After sendRaw() and the head's sync(): leaves the body (layout.total()
    // bytes, as announced), less its first alreadySent bytes that went out
    // with writeBytes(), to the one who serves the connection, which sends
    // it without a thread, and returns it for its callbacks and time limit.
    // nullptr where the handler writes the body itself (writeBytes()): while
    // few connections send bulk bodies (FEW_BULK_SENDERS; a body that began
    // then may hand over its rest once more do), over TLS, or where nothing
    // would send it (see KavroHTTPServerSession::allowPendingBody).
    PendingBody* deferBody(const BodyLayout& layout, int64_t alreadySent = 0);

    // True once send(), sendBuffer(), redirect() or sendRaw() ran.
    bool sent() const override;

    // The head as appendResponseHead() writes it, for the framework's own
    // send paths (chunked answers, answers of unknown length, sendRaw()):
    // every head of the connection passes the same guard.
    void write(std::ostream& ostr) const override;

private:
    KavroHTTPServerSession& m_session;
    std::unique_ptr<KavroHTTPHeaderOutputStream> m_rawStream;
    std::unique_ptr<BulkSendScope> m_bulkSend;
    std::optional<SendDeadline> m_sendDeadline;
    int64_t m_bodyBytesSent = 0;
    KavroHTTPResponseStream* m_stream = nullptr;
    bool m_headRequest = false;
};
