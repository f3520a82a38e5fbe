/*
 * Binds a connection object to its address's record while the object lives. The constructor
 * attaches through the manager under its access mutex. The destructor adds the lifetime in whole
 * seconds, lowers the open count and detaches. The capacity claim is released when the member is
 * destroyed after the destructor body.
 */
#include "admission/IpStatsSession.h"

#include "admission/IpStats.h"
#include "admission/IpStatsManager.h"
#include "app/KavroServer.h"

#include <utility>

IpStatsSession::IpStatsSession(KavroServer& server, const std::string& ip, ConnectionCapacity::Claim room)
    : IpStatsSession(server.getIpStatsManager(), ip, std::move(room))
{
}

IpStatsSession::IpStatsSession(IpStatsManager& manager, const std::string& ip, ConnectionCapacity::Claim room)
    : m_ip(ip)
    , m_manager(manager)
    , m_stats(manager.attachSession(ip))
    , m_created(manager.now())
    , m_room(std::move(room))
{
}

IpStatsSession::~IpStatsSession()
{
    // Whole seconds, truncated; a wall clock stepped back counts as 0.
    const Poco::Timestamp::TimeDiff age = m_manager.now() - m_created;
    // For example, 2,700,000 µs gives 2 s.
    const int seconds = age > 0 ? static_cast<int>(age / 1000000) : 0;
    m_stats.closeConnectionWithDuration(seconds);
    // Detaching comes last, so the record cannot expire while it is being updated.
    m_stats.detachSession();
}
