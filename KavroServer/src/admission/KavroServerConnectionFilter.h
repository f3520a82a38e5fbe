#pragma once

#include "admission/ConnectionCapacity.h"

#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/SharedPtr.h>

#include <cstdint>

class KavroServer;
class KavroServerConnectionFactory;

// Admission on the listener's acceptor thread: counts the attempt of the
// client address and refuses the socket when the address already holds its
// limit of open connections, or when the server holds its capacity of
// connections (ConnectionCapacity) and none of them is a kept-alive one
// waiting idle that the loop could end to make room (the newcomer then
// takes that room); it is then closed without being served.
//
// With a factory, an admitted socket waits for its first bytes in the
// server's keep-alive loop (FreshConnection) rather than on a worker thread;
// the listener then sees it as refused and leaves it alone. When the loop
// takes no more connections the socket goes to the listener as before.
class KavroServerConnectionFilter : public Poco::Net::TCPServerConnectionFilter
{
public:
    explicit KavroServerConnectionFilter(KavroServer& server);
    KavroServerConnectionFilter(KavroServer& server, Poco::SharedPtr<KavroServerConnectionFactory> factory,
                                uint16_t port);

    bool accept(const Poco::Net::StreamSocket& socket) override;

protected:
    ~KavroServerConnectionFilter() override;

private:
    // True when the loop took the socket (with its room).
    bool waitForFirstBytes(const Poco::Net::StreamSocket& socket, ConnectionCapacity::Claim room);

    KavroServer& m_server;
    Poco::SharedPtr<KavroServerConnectionFactory> m_factory;
    uint16_t m_port = 0;
};
