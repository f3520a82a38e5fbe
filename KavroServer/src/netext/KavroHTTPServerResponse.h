#pragma once

#include "netext/KavroHTTPHeaderOutputStream.h"
#include "netext/KavroHTTPServerSession.h"

#include <Poco/Net/HTTPServerResponseImpl.h>

#include <cstdint>
#include <memory>
#include <ostream>

// The framework's server response plus two raw operations: sending the
// header without creating a body stream, and writing body bytes straight to
// the connection.
class KavroHTTPServerResponse : public Poco::Net::HTTPServerResponseImpl
{
public:
    explicit KavroHTTPServerResponse(KavroHTTPServerSession& session);
    ~KavroHTTPServerResponse() override;

    // Writes the status line and headers into a header stream and returns it;
    // nothing reaches the wire before sync() of that stream. Chunked transfer
    // encoding is turned off; Content-Length is neither added nor checked, so
    // the caller sets it beforehand and writes exactly that many bytes. Allowed
    // once, and only while nothing was sent.
    KavroHTTPHeaderOutputStream& sendRaw();

    // One socket send of the bytes; returns the count the socket accepted.
    int writeBytes(const char* buffer, int64_t length);

    // True once send(), sendBuffer(), sendFile(), redirect() or sendRaw() ran.
    bool sent() const override;

private:
    KavroHTTPServerSession& m_session;
    std::unique_ptr<KavroHTTPHeaderOutputStream> m_rawStream;
};
