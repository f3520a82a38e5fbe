#pragma once

#include "netext/deadlines/SendDeadline.h"
#include "netext/sockets/ReceiveWatch.h"

#include <Poco/Net/StreamSocket.h>

#include <optional>

// The send deadline of the last body a connection of the line protocol or
// the WebSocket sent, for as long as bytes of it may still be queued: the
// body keeps it while the connection waits for its next command and while
// that command arrives, and, when the connection ends with them queued, in
// the lingering close (see LingeringClose), so a client that reads nothing
// is let go one deadline after its request on every path, whatever it
// sends meanwhile.
class RecentBody : public ReceiveWatch
{
public:
    // A body went out with this deadline (as it stands at its end).
    void sent(const SendDeadline& deadline) { m_deadline = deadline; }
    // Before the connection waits for its next command: while bytes of the
    // body are queued, waits for the command's first bytes in slices of the
    // deadline's check interval, looking at the deadline after each. Once it
    // has passed, the socket is set to be reset and a Poco::TimeoutException
    // ends the connection, as a send of the body would have. Returns when
    // the command has begun to arrive (or the peer closed), or once the
    // peer has taken everything (the body is then forgotten, and the
    // ordinary wait follows).
    void awaitNextCommand(Poco::Net::StreamSocket& socket);
    // The watch for the receives of the next command on the socket (see
    // WatchedReceives): the deadline goes on being looked at while the
    // command's bytes trickle in. Null once no body is held.
    ReceiveWatch* commandWatch(const Poco::Net::StreamSocket& socket);
    const std::optional<SendDeadline>& deadline() const { return m_deadline; }

    // The deadline's check interval, or less when it is due sooner.
    std::chrono::milliseconds interval() const override;
    // False (and the body is forgotten) once the peer has taken everything;
    // otherwise looks at the deadline (SendDeadline::check(): it throws
    // once the deadline has passed).
    bool look() override;

private:
    std::optional<SendDeadline> m_deadline;
    // The connection's socket, whose queue holds the body's bytes.
    int m_descriptor = -1;
};
