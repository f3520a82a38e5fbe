#pragma once

#include <Poco/Net/Socket.h>

#include <atomic>
#include <mutex>
#include <vector>

// Lets another thread end transfers that are blocked in a socket call
// (connect, TLS handshake, send or receive): each transferring thread
// attaches its socket, and cancel() shuts every attached socket down, which
// wakes the blocked call at once. A socket is only shut down, never closed,
// and only while it is attached, so its descriptor is never touched after
// its owner let go of it. Several transfers may be attached at once.
class ConnectionCanceller
{
public:
    // Ends the attached transfers and every later one.
    void cancel();
    bool cancelled() const { return m_cancelled.load(); }

    // Attaches the socket for as long as it lives: detaches itself at the
    // end of its scope, which must lie inside the socket's life.
    class Attachment
    {
    public:
        Attachment(ConnectionCanceller& canceller, poco_socket_t socket);
        ~Attachment();
        Attachment(const Attachment&) = delete;
        Attachment& operator=(const Attachment&) = delete;

    private:
        ConnectionCanceller& m_canceller;
        poco_socket_t m_socket;
    };

private:
    std::mutex m_mutex;
    std::atomic<bool> m_cancelled{false};
    std::vector<poco_socket_t> m_sockets; // guarded by m_mutex
};
