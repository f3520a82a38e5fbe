#pragma once

#include <Poco/Net/Socket.h>

#include <atomic>
#include <mutex>

// Lets another thread end a transfer that is blocked in a socket read: the
// transferring thread attaches its connected socket, and cancel() shuts it
// down, which wakes the read at once. The socket is only shut down, never
// closed, and only while it is attached, so its descriptor is never touched
// after its owner let go of it.
class ConnectionCanceller
{
public:
    // Ends the attached transfer and any later one.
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
    };

private:
    std::mutex m_mutex;
    std::atomic<bool> m_cancelled{false};
    poco_socket_t m_socket = POCO_INVALID_SOCKET;
};
