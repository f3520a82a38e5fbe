#pragma once

#include <Poco/Net/Socket.h>

#include <atomic>
#include <mutex>
#include <vector>

// Lets another thread end transfers that are blocked in a socket call
// (connect, TLS handshake, send or receive): each transferring thread
// attaches its socket, and cancel() shuts every attached socket down, which
// wakes the blocked call at once. Several transfers may be attached at once.
//
// An attachment holds a duplicate of the socket's descriptor, open until it
// detaches: the socket's owner (or the framework, on an error) may close its
// own descriptor at any time, and the number it had may then be handed to
// another socket, but the duplicate still names the attached socket. So a
// cancel only ever shuts down a socket that was attached, never whatever
// took its number. A socket is only shut down, never closed.
class ConnectionCanceller
{
public:
    // Ends the attached transfers and every later one.
    void cancel();
    bool cancelled() const { return m_cancelled.load(); }

    // Attaches the socket until the end of its scope, through a duplicate of
    // the descriptor that it closes as it detaches; the socket may be closed
    // before. Throws Poco::Exception when the descriptor cannot be duplicated.
    class Attachment
    {
    public:
        Attachment(ConnectionCanceller& canceller, poco_socket_t socket);
        ~Attachment();
        Attachment(const Attachment&) = delete;
        Attachment& operator=(const Attachment&) = delete;

    private:
        ConnectionCanceller& m_canceller;
        poco_socket_t m_socket; // the duplicate
    };

private:
    std::mutex m_mutex;
    std::atomic<bool> m_cancelled{false};
    std::vector<poco_socket_t> m_sockets; // duplicates, guarded by m_mutex
};
