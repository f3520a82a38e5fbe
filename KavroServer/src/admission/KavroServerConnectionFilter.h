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
// takes no more connections (it is stopping, or cannot watch the
// descriptor) the socket is refused too: in the listener's queue it would
// wait for a thread without its room.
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
    // Hands the socket with its room to the loop; when the loop refuses it,
    // the room is given back and the socket closes with the listener's handle.
    void waitForFirstBytes(const Poco::Net::StreamSocket& socket, ConnectionCapacity::Claim room);

    KavroServer& m_server;
    Poco::SharedPtr<KavroServerConnectionFactory> m_factory;
    uint16_t m_port = 0;
};
