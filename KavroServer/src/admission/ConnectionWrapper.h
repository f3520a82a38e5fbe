#pragma once

#include <Poco/Net/StreamSocket.h>

#include <boost/weak_ptr.hpp>

#include <chrono>
#include <list>

class ConnectionTracker;

// One live connection registered with the ConnectionTracker: the accepted
// socket and the instant at which the connection has outlived its allowed
// duration. Made only by ConnectionTracker::registerConnection; the
// connection object holds the one lasting strong reference, the tracker
// only a weak one.
//
// The entry leaves the tracker's list on unregister(), on closeConnection(),
// or at the latest when the wrapper is destroyed, so the list never keeps
// entries of connections that are gone.
class ConnectionWrapper
{
public:
    using Clock = std::chrono::steady_clock;
    using List = std::list<boost::weak_ptr<ConnectionWrapper>>;

    // Only the tracker can make this token, and so only the tracker can
    // make wrappers (while still using boost::make_shared).
    class Token
    {
        friend class ConnectionTracker;
        Token() = default;
    };

    ConnectionWrapper(Token, ConnectionTracker& tracker, const Poco::Net::StreamSocket& socket,
                      Clock::time_point expiresAt);
    ~ConnectionWrapper();

    ConnectionWrapper(const ConnectionWrapper&) = delete;
    ConnectionWrapper& operator=(const ConnectionWrapper&) = delete;

    // True once the expiry instant is at or before now (steady clock).
    bool isExpired() const;
    Clock::time_point expiresAt() const { return m_expiresAt; }

    // Stores the wrapper's own list entry (called by the tracker).
    void setIterator(List::iterator position);

    // Removes the entry from the tracker's list; later calls do nothing.
    // The connection object calls this when it ends.
    void unregister();

    // Ends an expired connection: sets a socket that still has bytes queued
    // to be reset when it closes, shuts the socket down in both directions,
    // which wakes the connection's thread from any blocked read or write
    // (it then sees end of stream or an error, ends, and closes the socket
    // itself), and unregisters. The descriptor is never closed from here,
    // since the connection's thread may still use it. Does nothing once the
    // entry has left the list: its owner may have closed the descriptor.
    void closeConnection();

private:
    friend class ConnectionTracker;

    ConnectionTracker& m_tracker;
    // A handle to the accepted socket (it shares the socket implementation
    // with the connection object, so the descriptor stays valid while the
    // tracker holds this wrapper).
    Poco::Net::StreamSocket m_socket;
    Clock::time_point m_expiresAt;
    List::iterator m_position;
    bool m_registered = false;
};
