#pragma once

#include "admission/IpStatsSession.h"

#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/TCPServerConnection.h>

#include <string>

class KavroServer;

// The connection handed to the framework when an accepted socket cannot be
// served: it closes the socket without sending anything. As an
// IpStatsSession it still ends the address's open connection.
class FailingTCPServerConnection : public Poco::Net::TCPServerConnection, public IpStatsSession
{
public:
    // room: the connection's room in the server's capacity, given back once
    // the socket is closed (none when its holder closes it later).
    FailingTCPServerConnection(KavroServer& server, const std::string& ip, const Poco::Net::StreamSocket& socket,
                               ConnectionCapacity::Claim room = {});
    ~FailingTCPServerConnection() override;

    void run() override;
};
