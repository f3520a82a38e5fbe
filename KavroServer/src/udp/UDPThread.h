#pragma once
// PLACEHOLDER until the UDP responder lands.
#include <Poco/Net/SocketAddress.h>
#include <Poco/Runnable.h>

#include <string>

class UDPThread : public Poco::Runnable
{
public:
    UDPThread(const std::string&, const Poco::Net::SocketAddress&) {}
    void run() override {}
};
