// Listeners: port and address lists, one TCP server per (port, address),
// one UDP receive loop per (port, address), and the pairs they record.
#include "app/KavroServer.h"

#include "admission/KavroServerConnectionFactory.h"
#include "admission/KavroServerConnectionFilter.h"
#include "netext/httpserver/DispatcherPacingFilter.h"
#include "app/Config.h"
#include "app/PortList.h"
#include "app/ServingLimits.h"
#include "netext/sockets/KavroServerSocket.h"
#include "udp/UDPThread.h"

#include <Poco/Net/NetException.h>
#include <Poco/Net/NetworkInterface.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/Net/TCPServerParams.h>

#include <boost/make_shared.hpp>

#include <iostream>

namespace
{
const Poco::Timespan kDispatcherIdleTime(1, 0);
}

bool KavroServer::readPortsFromConfig(const std::string& key, std::set<unsigned>& ports) const
{
    try
    {
        const std::string text = config().getString(key, "");
        parsePortList(text, ports, [&](const PortListIssue& issue) {
            if (issue.kind == PortListIssue::NotANumber)
                poco_warning_f2(logger(), "Cannot parse %s port (%s) in config file.", key, issue.item);
            else
                poco_warning_f2(logger(), "Invalid port %s number(%?d), must be > 0 and < 65536", key, issue.number);
        });
        return true;
    }
    catch (const Poco::Exception&)
    {
        poco_error_f1(logger(), "Cannot read %s ports from config file.", key);
        return false;
    }
}

std::set<unsigned> KavroServer::readTcpPortsFromConfig() const
{
    std::set<unsigned> ports;
    readPortsFromConfig("KavroServer.tcpPorts", ports);
    std::set<unsigned> httpPorts;
    if (readPortsFromConfig("KavroServer.httpPorts", httpPorts))
        ports.insert(httpPorts.begin(), httpPorts.end());
    return ports;
}

bool KavroServer::readIPsFromConfig()
{
    try
    {
        const auto family = config().getBool("KavroServer.useIPv6", false) ? Poco::Net::IPAddress::IPv6
                                                                            : Poco::Net::IPAddress::IPv4;
        const std::vector<std::string> items = Config::splitList(config().getString("KavroServer.addresses", ""));
        for (const auto& item : items)
        {
            Poco::Net::IPAddress address;
            if (Poco::Net::IPAddress::tryParse(item, address) && address.family() == family)
                m_listenAddresses.push_back(address);
            else
                poco_warning_f1(logger(), "Invalid listening IP Address (%s) in config file.", item);
        }
        // Listening on every interface instead of the few the operator named
        // would widen the server's exposure without a word: refuse instead.
        if (!items.empty() && m_listenAddresses.empty())
        {
            poco_error_f1(logger(), "No valid address remains in KavroServer.addresses (%s); not serving.",
                          config().getString("KavroServer.addresses", ""));
            return false;
        }
        return true;
    }
    catch (const Poco::Exception&)
    {
        poco_error(logger(), "Cannot read listening IP Addresses from config file.");
        return false;
    }
}

std::vector<Poco::Net::IPAddress> KavroServer::getSystemIPs()
{
    std::vector<Poco::Net::IPAddress> addresses;
    try
    {
        for (const auto& interface : Poco::Net::NetworkInterface::list(true, true))
            addresses.push_back(interface.address(0));
    }
    catch (const Poco::Exception&)
    {
        poco_error(::logger(), "Cannot get System IPs");
    }
    return addresses;
}

std::vector<Poco::Net::IPAddress> KavroServer::addressesToListenOn() const
{
    if (!m_listenAddresses.empty())
        return m_listenAddresses;
    std::vector<Poco::Net::IPAddress> wildcards;
    if (config().getBool("KavroServer.useIPv4", true))
        wildcards.push_back(Poco::Net::IPAddress::wildcard(Poco::Net::IPAddress::IPv4));
    if (config().getBool("KavroServer.useIPv6", false))
        wildcards.push_back(Poco::Net::IPAddress::wildcard(Poco::Net::IPAddress::IPv6));
    return wildcards;
}

void KavroServer::recordPairs(ServerPairs& pairs, const Poco::Net::SocketAddress& listener)
{
    const int port = listener.port();
    if (!m_listenAddresses.empty())
    {
        pairs.emplace(listener.host().toString(), port);
        return;
    }
    const bool useIPv6 = config().getBool("KavroServer.useIPv6", false);
    for (const auto& address : getSystemIPs())
    {
        if (useIPv6 || address.family() != Poco::Net::IPAddress::IPv6)
        {
            const std::string text = address.toString();
            pairs.emplace(text.substr(0, text.find('%')), port);
        }
    }
}

void KavroServer::erasePairsOfExcludedAddresses(ServerPairs& pairs)
{
    for (auto it = pairs.begin(); it != pairs.end();)
    {
        if (m_excludedAddresses.count(it->first))
            it = pairs.erase(it);
        else
            ++it;
    }
}

bool KavroServer::startTCPServers()
{
    const std::set<unsigned> ports = readTcpPortsFromConfig();
    if (ports.empty())
    {
        poco_error(logger(), "No valid TCP port in KavroServer.tcpPorts or KavroServer.httpPorts; not serving.");
        return false;
    }

    // Build every server first and start them afterwards, so that connection
    // threads never read the server list while it still grows.
    // A short queue makes bursts of connects wait for the client's SYN retransmit.
    const int backlog = listenBacklog(config().getInt("KavroServer.listenBacklog", 4096));
    std::vector<Poco::Net::SocketAddress> bound;
    for (unsigned port : ports)
    {
        for (const auto& address : addressesToListenOn())
        {
            const Poco::Net::SocketAddress socketAddress(address, static_cast<Poco::UInt16>(port));
            KavroServerSocket socket;
            try
            {
                // Reuse the address but never the port: a second server on a
                // taken port must fail, not share its clients.
                if (address.family() == Poco::Net::IPAddress::IPv6)
                    socket.bind6(socketAddress, true, false, true);
                else
                    socket.bind(socketAddress, true, false);
                socket.listen(backlog);
            }
            catch (const Poco::Exception& exc)
            {
                poco_error_f2(logger(), "Listening on TCP socket: %s failed, error: %s", socketAddress.toString(),
                              exc.displayText());
                continue;
            }
            poco_information_f1(logger(), "Listening on TCP socket: %s", socketAddress.toString());
            poco_debug_f2(logger(), "receive buff: %?d send buff: %?d", socket.getReceiveBufferSize(),
                          socket.getSendBufferSize());

            Poco::SharedPtr<KavroServerConnectionFactory> factory =
                new KavroServerConnectionFactory(*this, static_cast<uint16_t>(port));
            // A dispatcher thread that begins its idle wait just as its server
            // stops is not woken; a short idle time bounds how long the
            // shutdown's join waits for it.
            Poco::Net::TCPServerParams::Ptr params = new Poco::Net::TCPServerParams;
            params->setThreadIdleTime(kDispatcherIdleTime);
            // Accepted connections wait for a worker thread in the dispatcher's
            // queue; the framework closes those beyond 64 waiting, which a
            // burst of connects reaches while threads are still being made.
            // The queue may hold as many as the kernel's listen queue.
            params->setMaxQueued(backlog);
            auto server = boost::make_shared<Poco::Net::TCPServer>(factory, workerPool(), socket, params);
            server->setConnectionFilter(new DispatcherPacingFilter(
                *server, new KavroServerConnectionFilter(*this, factory, static_cast<uint16_t>(port))));
            m_tcpServers.push_back(server);
            bound.push_back(socketAddress);
        }
    }
    if (m_tcpServers.empty())
    {
        poco_error(logger(), "Not a single TCP listener could be opened; not serving.");
        return false;
    }
    for (std::size_t i = 0; i < m_tcpServers.size(); ++i)
    {
        m_tcpServers[i]->start();
        recordPairs(m_tcpPairs, bound[i]);
    }
    erasePairsOfExcludedAddresses(m_tcpPairs);
    return true;
}

bool KavroServer::startUDPServers()
{
    std::set<unsigned> ports;
    if (!readPortsFromConfig("KavroServer.udpPorts", ports) || ports.empty())
        return true;
    bool anyOpened = false;
    for (unsigned port : ports)
    {
        for (const auto& address : addressesToListenOn())
        {
            const Poco::Net::SocketAddress socketAddress(address, static_cast<Poco::UInt16>(port));
            auto thread = boost::make_shared<UDPThread>("UDP Thread", socketAddress);
            // Bound here, on the main thread, so that a port that cannot be
            // had is known before the server reports itself started.
            if (!thread->open())
                continue;
            anyOpened = true;
            try
            {
                workerPool().start(*thread, "UDP");
            }
            catch (const Poco::Exception& exc)
            {
                poco_error_f2(logger(), "Cannot start UDP server, port: %?d failed, error: %s", port, exc.message());
                continue;
            }
            m_udpThreads.push_back(thread);
            recordPairs(m_udpPairs, socketAddress);
        }
    }
    erasePairsOfExcludedAddresses(m_udpPairs);
    if (!anyOpened)
    {
        poco_error(logger(), "Not a single UDP listener could be opened; not serving.");
        return false;
    }
    return true;
}

std::set<std::string> KavroServer::getListeningIPAddresses() const
{
    std::set<std::string> addresses;
    for (const ServerPairs* pairs : {&m_tcpPairs, &m_httpPairs, &m_udpPairs})
    {
        for (const auto& pair : *pairs)
            addresses.insert(pair.first);
    }
    return addresses;
}

std::set<int> KavroServer::getListeningPorts() const
{
    std::set<int> ports;
    for (const ServerPairs* pairs : {&m_tcpPairs, &m_httpPairs, &m_udpPairs})
    {
        for (const auto& pair : *pairs)
            ports.insert(pair.second);
    }
    return ports;
}

void KavroServer::displayListeningServersPairs(const ServerPairs& pairs, const std::string& title) const
{
    std::cout << title << std::endl;
    if (pairs.empty())
    {
        std::cout << "No Servers" << std::endl;
        return;
    }
    int number = 1;
    for (const auto& pair : pairs)
        std::cout << "#" << number++ << " Server: port=" << pair.second << " IP=" << pair.first << std::endl;
}
