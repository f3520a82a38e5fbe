// How a connection ends: its socket closes here, or goes on to a lingering
// close on the keep-alive loop with what counts it against its client's
// limits.

#include "connection/KavroServerConnection.h"

#include "admission/ConnectionWrapper.h"
#include "admission/IpStatsSession.h"
#include "app/KavroServer.h"
#include "app/KavroTools.h"
#include "netext/httpserver/KavroHTTPServerConnection.h"
#include "netext/loop/LingeringClose.h"
#include "netext/deadlines/SendDeadline.h"

#include <optional>

void KavroServerConnection::end() noexcept
{
    try
    {
        poco_trace(logger(), "Cleanup");
        if (!m_plossGuid.empty())
            m_server.clearPacketLossResult(m_plossGuid, m_plossOpening);
    }
    catch (...)
    {
        // The socket closes all the same.
    }
    bool lingering = false;
    try
    {
        lingering = lingerUntilTaken();
    }
    catch (...)
    {
    }
    if (!lingering)
        closeHere();
    // Counted for its address until the descriptor has closed: here, or
    // by the lingering close that took it.
    m_addressCount.reset();
}

void KavroServerConnection::closeHere() noexcept
{
    try
    {
        if (m_connectionWrapper)
            m_connectionWrapper->unregister();
    }
    catch (...)
    {
    }
    try
    {
        socket().close();
    }
    catch (...)
    {
        // A socket that failed closes all the same.
    }
}

bool KavroServerConnection::lingerUntilTaken()
{
    KeepAliveLoop* const loop = m_server.keepAliveLoop();
    // Ended for a newcomer's room: nothing is queued, and the room must be
    // free once this returns.
    if (!loop || !m_connectionWrapper || KavroTools::areThreadsExit() || m_endAtOnce.load())
        return false;
    if (m_connectionWrapper->isExpired())
    {
        // Its lifetime is over: what is still queued is dropped (the cap
        // may have done so already, leaving only its FIN unacknowledged).
        m_connectionWrapper->closeConnection();
        return false;
    }
    // The last bytes of a body the connection ended after keep its deadline;
    // others get one from now.
    std::optional<SendDeadline> deadline = m_http ? m_http->bodyDeadline() : m_recentBody.deadline();
    if (!deadline)
        deadline.emplace(m_descriptor, SendDeadline::bodyTimeout(sendTimeout()));
    const boost::shared_ptr<ConnectionWrapper> wrapper = m_connectionWrapper;
    LingeringClose::Terms terms{*deadline, wrapper->expiresAt(), m_port, [wrapper] { wrapper->unregister(); }};
    // The HTTP session would close the socket as it goes.
    if (m_http)
        m_http->releaseSocket();
    std::shared_ptr<void> claims = m_addressCount;
    if (!LingeringClose::start(*loop, socket(), std::move(terms), claims))
        return false;
    m_addressCount.reset();
    return true;
}
