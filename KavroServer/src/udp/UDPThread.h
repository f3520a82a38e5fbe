#pragma once

#include "udp/LossProbe.h"

#include <Poco/Net/SocketAddress.h>
#include <Poco/Runnable.h>

#include <string>

// Receives the UDP packet-loss probes of one listening address and port:
// counts each probe into the client's packet-loss record and answers the
// probes that ask for a reply with the record's counts. Runs on the worker
// pool until the process shuts down.
class UDPThread : public Poco::Runnable
{
public:
    static constexpr int kReceiveTimeoutSeconds = 5;

    UDPThread(const std::string& name, const Poco::Net::SocketAddress& address);
    ~UDPThread() override;

    void run() override;

    const std::string& name() const { return m_name; }
    const Poco::Net::SocketAddress& address() const { return m_address; }

private:
    std::string m_name;
    Poco::Net::SocketAddress m_address;
};
