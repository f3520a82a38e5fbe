#pragma once
// PLACEHOLDER until the admission work lands.
#include <Poco/Net/TCPServer.h>

class KavroServer;

class KavroServerConnectionFilter : public Poco::Net::TCPServerConnectionFilter
{
public:
    explicit KavroServerConnectionFilter(KavroServer&) {}
    bool accept(const Poco::Net::StreamSocket&) override { return true; }
};
