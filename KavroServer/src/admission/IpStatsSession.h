#pragma once

#include "admission/ConnectionCapacity.h"

#include <Poco/Timestamp.h>

#include <string>

class IpStats;
class IpStatsManager;
class KavroServer;

// Base of every accepted connection object. Binds the connection to the
// statistics record of its client address for the connection's lifetime;
// when the object is destroyed, the connection's duration in whole seconds
// is added to the record and the address's open-connection count, raised by
// the connection factory, falls again. It also holds the connection's room
// in the server's capacity, given back with it.
//
// While a session exists its record is never dropped by the expiry pass, so
// the plain reference below stays valid.
class IpStatsSession
{
public:
    // Binds to the record that the server's IpStatsManager keeps for ip;
    // room: the connection's room in the server's capacity (none for a
    // connection made without the listener, as in tests).
    IpStatsSession(KavroServer& server, const std::string& ip, ConnectionCapacity::Claim room = {});
    // Same, with the manager given directly.
    IpStatsSession(IpStatsManager& manager, const std::string& ip, ConnectionCapacity::Claim room = {});
    virtual ~IpStatsSession();

    IpStatsSession(const IpStatsSession&) = delete;
    IpStatsSession& operator=(const IpStatsSession&) = delete;

    // The client address text the session was made for.
    const std::string& ipAddress() const { return m_ip; }

private:
    std::string m_ip;
    IpStatsManager& m_manager;
    IpStats& m_stats;
    Poco::Timestamp m_created;
    ConnectionCapacity::Claim m_room;
};
