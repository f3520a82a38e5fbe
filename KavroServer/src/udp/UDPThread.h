#pragma once

#include "udp/LossProbe.h"

#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Pipe.h>
#include <Poco/Runnable.h>

#include <optional>
#include <string>

// Receives the UDP packet-loss probes of one listening address and port:
// counts each probe into the client's packet-loss record and answers the
// probes that ask for a reply with the record's counts. Runs on the worker
// pool until the process shuts down; wakeUp() ends its wait at once.
class UDPThread : public Poco::Runnable
{
public:
    // Fallback only: the shutdown wakes the loop through wakeUp().
    static constexpr int kWaitTimeoutSeconds = 5;

    UDPThread(const std::string& name, const Poco::Net::SocketAddress& address);
    ~UDPThread() override;

    // Opens and binds the datagram socket, without address reuse so that a
    // second server cannot share the port. Logs and returns false when that
    // fails. run() opens the socket itself when this was not called.
    bool open();

    void run() override;

    // Makes a running (or about to run) loop check the shutdown flag now.
    void wakeUp();

    const std::string& name() const { return m_name; }
    const Poco::Net::SocketAddress& address() const { return m_address; }

private:
    void receiveAvailable();
    // Waits until a datagram or a wake-up arrives (or the fallback time-out).
    void waitForInput();

    std::string m_name;
    Poco::Net::SocketAddress m_address;
    std::optional<Poco::Net::DatagramSocket> m_socket;
    Poco::Pipe m_wakeUp;
};
