/*
 * Closes the accepted socket in run() without writing anything; the address and room claim go to
 * the IpStatsSession base, and the destructor reports the socket's use ended before the bases are
 * destroyed.
 */
#include "admission/FailingTCPServerConnection.h"

#include "netext/shared/ThreadSanitizerSync.h"

#include <utility>

FailingTCPServerConnection::FailingTCPServerConnection(KavroServer& server, const std::string& ip,
                                                       const Poco::Net::StreamSocket& socket,
                                                       ConnectionCapacity::Claim room)
    : Poco::Net::TCPServerConnection(socket), IpStatsSession(server, ip, std::move(room))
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
