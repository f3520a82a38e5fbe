#pragma once

#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/TCPServerConnection.h>

#include <memory>

// What the listener framework gets for a connection that may outlive its
// thread: the framework deletes the object it is given once run() returns,
// while a kept-alive connection goes on waiting for its next request in the
// keep-alive loop. The handle runs the shared connection and drops its
// reference afterwards.
template <typename Connection>
class SharedConnectionHandle : public Poco::Net::TCPServerConnection
{
public:
    SharedConnectionHandle(const Poco::Net::StreamSocket& socket, std::shared_ptr<Connection> connection)
        : Poco::Net::TCPServerConnection(socket), m_connection(std::move(connection))
    {
    }

    void run() override { m_connection->run(); }

private:
    std::shared_ptr<Connection> m_connection;
};
