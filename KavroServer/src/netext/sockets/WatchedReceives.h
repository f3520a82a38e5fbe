#pragma once

#include <Poco/Net/StreamSocket.h>

class HeadBoundSocketImpl;
class ReceiveWatch;

// While it lives, the socket's receives look at the watch as they wait
// (HeadBoundSocketImpl::watchReceives()). Without a watch, or on a socket
// that cannot be watched, nothing changes.
class WatchedReceives
{
public:
    WatchedReceives(const Poco::Net::StreamSocket& socket, ReceiveWatch* watch);
    ~WatchedReceives();

    WatchedReceives(const WatchedReceives&) = delete;
    WatchedReceives& operator=(const WatchedReceives&) = delete;

private:
    HeadBoundSocketImpl* m_bound = nullptr;
};
