#include "admission/KavroServerConnectionFilter.h"

#include "admission/FreshConnection.h"
#include "admission/IpStatsManager.h"
#include "admission/KavroServerConnectionFactory.h"
#include "app/KavroServer.h"

#include <chrono>
#include <memory>

KavroServerConnectionFilter::KavroServerConnectionFilter(KavroServer& server) : m_server(server)
{
}

KavroServerConnectionFilter::KavroServerConnectionFilter(KavroServer& server,
                                                         Poco::SharedPtr<KavroServerConnectionFactory> factory,
                                                         uint16_t port)
    : m_server(server), m_factory(std::move(factory)), m_port(port)
{
}

KavroServerConnectionFilter::~KavroServerConnectionFilter() = default;

bool KavroServerConnectionFilter::accept(const Poco::Net::StreamSocket& socket)
{
    if (!m_server.getIpStatsManager().shouldAllowConnection(socket.peerAddress().host().toString()))
        return false;
    return !waitForFirstBytes(socket);
}

bool KavroServerConnectionFilter::waitForFirstBytes(const Poco::Net::StreamSocket& socket)
{
    KeepAliveLoop* loop = m_server.keepAliveLoop();
    if (!m_factory || !loop)
        return false;
    Poco::Net::StreamSocket fresh(socket);
    // What the listener sets on the sockets it hands to a worker.
    fresh.setNoDelay(true);
    // The first bytes are waited for as long as the factory's peek would.
    return loop->park(std::make_shared<FreshConnection>(m_factory, fresh, m_port),
                      std::chrono::seconds(KavroServerConnectionFactory::kSocketTimeoutSeconds));
}
