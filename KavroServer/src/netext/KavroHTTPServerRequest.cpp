#include "netext/KavroHTTPServerRequest.h"

KavroHTTPServerRequest::KavroHTTPServerRequest(KavroHTTPServerResponse& response, KavroHTTPServerSession& session,
                                               Poco::Net::HTTPServerParams* params)
    : Poco::Net::HTTPServerRequestImpl(response, session, params), m_kavroSession(session)
{
}

KavroHTTPServerRequest::~KavroHTTPServerRequest() = default;

int KavroHTTPServerRequest::readBytes(char* buffer, int64_t length)
{
    return m_kavroSession.readRaw(buffer, length);
}

int KavroHTTPServerRequest::readByte()
{
    return m_kavroSession.readByte();
}
