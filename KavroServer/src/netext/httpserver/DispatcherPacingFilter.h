#pragma once

#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/TCPServer.h>

// A connection filter in front of another one that paces a burst of
// connections for the framework's dispatcher. The dispatcher starts a worker
// thread for a new connection only when no thread is waiting for its queue;
// a thread it has just started waits there until its connection is queued,
// so in a burst the next connection often finds that thread "waiting", gets
// no thread of its own and stays queued until some other connection ends
// (with keep-alive downloads: for the rest of the test). Before a connection
// is handed over, this filter therefore waits briefly (at most MAX_WAIT_US)
// until the connections queued before it have been taken by a thread.
class DispatcherPacingFilter : public Poco::Net::TCPServerConnectionFilter
{
public:
    static constexpr int MAX_WAIT_US = 2000;

    DispatcherPacingFilter(const Poco::Net::TCPServer& server, Poco::Net::TCPServerConnectionFilter::Ptr inner);

    bool accept(const Poco::Net::StreamSocket& socket) override;

protected:
    ~DispatcherPacingFilter() override;

private:
    const Poco::Net::TCPServer& m_server;
    Poco::Net::TCPServerConnectionFilter::Ptr m_inner;
};
