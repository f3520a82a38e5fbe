#include "netext/KavroHTTPHeaderOutputStream.h"

KavroHTTPHeaderOutputStream::KavroHTTPHeaderOutputStream(Poco::Net::HTTPSession& session)
    : Poco::Net::HTTPHeaderIOS(session, std::ios::out), std::ostream(&_buf)
{
}

KavroHTTPHeaderOutputStream::~KavroHTTPHeaderOutputStream() = default;

int KavroHTTPHeaderOutputStream::sync()
{
    // The buffered stream buffer writes everything with one device write and
    // keeps its contents when the write falls short.
    return _buf.pubsync();
}
