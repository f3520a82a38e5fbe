#include "admission/FailingTCPServerConnection.h"

#include "netext/loop/ThreadSanitizerSync.h"

FailingTCPServerConnection::FailingTCPServerConnection(KavroServer& server, const std::string& ip,
                                                       const Poco::Net::StreamSocket& socket)
    : Poco::Net::TCPServerConnection(socket), IpStatsSession(server, ip)
{
}

FailingTCPServerConnection::~FailingTCPServerConnection()
{
    socketUseEnded(socket().impl());
}

void FailingTCPServerConnection::run()
{
    socket().impl()->close();
}
