#pragma once

#include "netext/httpserver/AnswerBodyStreamBuf.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/StreamSocket.h>

#include <istream>
#include <memory>

// The framework's HTTP client session over a connected socket, for an
// exchange with one of the maker's services, with its answers read
// strictly: a head that could only be read in part, because the connection
// failed, timed out or was cancelled, fails receiveResponse with that cause
// (the framework would take the part for the whole head); a body is read by
// AnswerBodyStreamBuf, and its stream throws what ended the read, a framing
// error, a body cut short or the socket's failure, rather than look like a
// body that ended.
class OutboundHTTPClientSession : public Poco::Net::HTTPClientSession, private AnswerBodySource
{
public:
    explicit OutboundHTTPClientSession(const Poco::Net::StreamSocket& socket);
    ~OutboundHTTPClientSession() override;

    std::istream& receiveResponse(Poco::Net::HTTPResponse& response) override;

private:
    int nextByte() override { return get(); }
    int readSome(char* buffer, int length) override { return read(buffer, length); }

    std::unique_ptr<AnswerBodyStreamBuf> m_body;
    // Declared after its buffer: it goes first.
    std::unique_ptr<std::istream> m_bodyStream;
};
