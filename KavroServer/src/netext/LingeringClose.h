#pragma once

#include "netext/KeepAliveLoop.h"
#include "netext/SendDeadline.h"

#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <functional>

// The end of a connection whose last bytes still wait in the kernel's send
// queue: the server has written everything it will, the peer has yet to
// take it. An ordinary close would leave those bytes to the kernel, which
// keeps offering them for minutes to a peer that stopped reading, past every
// limit of the connection. Instead the socket stays open on the keep-alive
// loop, shut for writing (the peer gets the end of the stream right after
// the last byte; over TLS the close_notify goes first, written as the
// socket takes it), until the peer has acknowledged everything: then it
// closes as usual. It is reset instead, dropping what is queued, once the
// send deadline of those bytes passes (the peer stopped reading) or the
// connection's lifetime ends, whichever comes first.
class LingeringClose : public KeepAliveLoop::Connection
{
public:
    using Clock = std::chrono::steady_clock;

    // True when closing the socket now would leave bytes queued for its
    // peer: some are unacknowledged and the socket is not set to be reset.
    static bool worthWaiting(const Poco::Net::StreamSocket& socket);

    // deadline: the send deadline of the queued bytes; lifetimeEnd: when the
    // connection has lived its allowed time; group: its listening port;
    // ended: called once, just before the socket closes.
    LingeringClose(Poco::Net::StreamSocket socket, SendDeadline deadline, Clock::time_point lifetimeEnd, int group,
                   std::function<void()> ended);
    // Closes the socket (reset when it is set so).
    ~LingeringClose() override;

    LingeringClose(const LingeringClose&) = delete;
    LingeringClose& operator=(const LingeringClose&) = delete;

    // Park with KeepAliveLoop::parkSending() at this interval.
    std::chrono::milliseconds checkInterval() const { return SendDeadline::checkInterval(m_deadline.timeout()); }

    int descriptor() const override { return m_descriptor; }
    int group() const override { return m_group; }
    KeepAliveLoop::Next onReadable() override { return KeepAliveLoop::Next::End; }
    // Finishes writing (close_notify, FIN), then Drain until there is
    // nothing left to wait for (End).
    KeepAliveLoop::Next onWritable() override;
    // False once there is nothing left to wait for: the peer took
    // everything, the connection is closed in the kernel, the lifetime
    // ended or the deadline passed. Closing resets the socket when bytes
    // are still queued.
    bool withinSendTime() override;
    void resume() override {}

private:
    // The close_notify (over TLS) and the FIN; false while the socket has no
    // room for the close_notify yet.
    bool finishWriting();
    // True when there is nothing left to wait for (see withinSendTime()).
    bool over(Clock::time_point now) const;

    Poco::Net::StreamSocket m_socket;
    const int m_descriptor;
    SendDeadline m_deadline;
    const Clock::time_point m_lifetimeEnd;
    const int m_group;
    std::function<void()> m_ended;
    bool m_writingShut = false;
};
