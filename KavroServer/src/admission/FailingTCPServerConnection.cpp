#include "admission/FailingTCPServerConnection.h"

FailingTCPServerConnection::FailingTCPServerConnection(KavroServer& server, const std::string& ip,
                                                       const Poco::Net::StreamSocket& socket)
    : Poco::Net::TCPServerConnection(socket), IpStatsSession(server, ip)
{
}

FailingTCPServerConnection::~FailingTCPServerConnection() = default;

void FailingTCPServerConnection::run()
{
    socket().impl()->close();
}
