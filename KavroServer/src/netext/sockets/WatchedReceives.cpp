/*
 * Sets the watch on a HeadBoundSocketImpl socket for the object's lifetime and clears it on
 * destruction; other sockets are left alone.
 */
#include "netext/sockets/WatchedReceives.h"

#include "netext/sockets/HeadBoundSocketImpl.h"

WatchedReceives::WatchedReceives(const Poco::Net::StreamSocket& socket, ReceiveWatch* watch)
{
    if (!watch)
        return;
    m_bound = dynamic_cast<HeadBoundSocketImpl*>(socket.impl());
    if (m_bound)
        m_bound->watchReceives(watch);
}

WatchedReceives::~WatchedReceives()
{
    if (m_bound)
        m_bound->watchReceives(nullptr);
}
