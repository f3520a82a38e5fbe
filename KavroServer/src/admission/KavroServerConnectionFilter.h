#pragma once

#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/TCPServer.h>

class KavroServer;

// Admission on the listener's acceptor thread: counts the attempt of the
// client address and refuses the socket when the address already holds its
// limit of open connections (it is then closed without being served).
class KavroServerConnectionFilter : public Poco::Net::TCPServerConnectionFilter
{
public:
    explicit KavroServerConnectionFilter(KavroServer& server);

    bool accept(const Poco::Net::StreamSocket& socket) override;

protected:
    ~KavroServerConnectionFilter() override;

private:
    KavroServer& m_server;
};
