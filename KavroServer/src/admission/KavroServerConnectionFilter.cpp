#include "admission/KavroServerConnectionFilter.h"

#include "admission/FreshConnection.h"
#include "admission/IpStatsManager.h"
#include "admission/KavroServerConnectionFactory.h"
#include "app/KavroServer.h"

#include <chrono>
#include <memory>
#include <utility>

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
    KeepAliveLoop* loop = m_server.keepAliveLoop();
    // Without the loop the factory gives the socket its room on the worker.
    if (!m_factory || !loop)
        return true;
    ConnectionCapacity::Claim room = m_server.connectionCapacity().claim();
    // Full: the room of a kept-alive connection that waits idle, never of
    // one being served.
    if (!room && loop->endIdleForRoom())
        room = m_server.connectionCapacity().claim();
    if (!room)
    {
        poco_debug_f1(logger(), "Refused connection on port %hu: the server holds its capacity", m_port);
        return false;
    }
    waitForFirstBytes(socket, std::move(room));
    return false;
}

void KavroServerConnectionFilter::waitForFirstBytes(const Poco::Net::StreamSocket& socket,
                                                    ConnectionCapacity::Claim room)
{
    KeepAliveLoop* loop = m_server.keepAliveLoop();
    Poco::Net::StreamSocket fresh(socket);
    // What the listener sets on the sockets it hands to a worker.
    fresh.setNoDelay(true);
    // The first bytes are waited for as long as the factory's peek would.
    loop->park(std::make_shared<FreshConnection>(m_factory, fresh, m_port, std::move(room)),
               std::chrono::seconds(KavroServerConnectionFactory::kSocketTimeoutSeconds));
}
