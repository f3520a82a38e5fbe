#include "admission/KavroServerConnectionFilter.h"

#include "admission/IpStatsManager.h"
#include "app/KavroServer.h"

KavroServerConnectionFilter::KavroServerConnectionFilter(KavroServer& server) : m_server(server)
{
}

KavroServerConnectionFilter::~KavroServerConnectionFilter() = default;

bool KavroServerConnectionFilter::accept(const Poco::Net::StreamSocket& socket)
{
    return m_server.getIpStatsManager().shouldAllowConnection(socket.peerAddress().host().toString());
}
