#pragma once

#include <Poco/Net/TCPServer.h>

#include <boost/shared_ptr.hpp>

#include <map>
#include <string>
#include <vector>

// Lists the (IP text, port) pairs the server listens on, per kind, and the
// running TCP servers.
class NetworkInterfaceEnumerator
{
public:
    using ServerPairs = std::multimap<std::string, int>;
    using TCPServers = std::vector<boost::shared_ptr<Poco::Net::TCPServer>>;

    virtual const ServerPairs& getTCPServersPairs() const = 0;
    virtual const ServerPairs& getHTTPServersPairs() const = 0;
    virtual const ServerPairs& getUDPServersPairs() const = 0;
    virtual const TCPServers& getTCPServers() const = 0;
    virtual ~NetworkInterfaceEnumerator() = default;
};
