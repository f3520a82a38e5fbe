#pragma once

#include "netext/deadlines/HeadDeadline.h"

#include <Poco/Exception.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <optional>

class HeadBoundSocketImpl;

// While it lives, the socket's receives must end within the receive
// time-out (the socket's, as its user knows it) of the first byte of a
// request head: each waits at most what is left of that time (a socket that
// is a HeadBoundSocketImpl is told the deadline and costs nothing until a
// receive must wait; on any other the receive time-out is lowered once to
// what is left now). Afterwards the receive time-out is what it was: a
// request body's receives each get the whole time-out again, since a slow
// upload is a real client. Without a receive time-out nothing changes.
class HeadReceiveTimeout
{
public:
    HeadReceiveTimeout(Poco::Net::StreamSocket& socket, HeadDeadline::Clock::time_point firstByte,
                       std::chrono::milliseconds receiveTimeout);
    ~HeadReceiveTimeout();

    HeadReceiveTimeout(const HeadReceiveTimeout&) = delete;
    HeadReceiveTimeout& operator=(const HeadReceiveTimeout&) = delete;

    // When the bytes the socket's last receive returned began to arrive:
    // the first byte of a head the receive began. Over TLS, the first byte
    // of the record that carried them (the socket knows it); otherwise now,
    // as a receive returns once a byte is there.
    static HeadDeadline::Clock::time_point receivedBegunAt(const Poco::Net::StreamSocket& socket);

    // The head's time has run out.
    bool passed() const { return m_deadline && m_deadline->passed(HeadDeadline::Clock::now()); }
    // True when a receive of the head failed with failure (none known: it
    // failed unseen) because the head's time ran out: a time-out, or any
    // failure once the time has passed.
    bool late(const Poco::Exception* failure) const;

private:
    Poco::Net::StreamSocket& m_socket;
    std::optional<HeadDeadline> m_deadline;
    HeadBoundSocketImpl* m_bound = nullptr;
    // Of a socket that is no HeadBoundSocketImpl: its time-out before.
    Poco::Timespan m_receiveTimeout;
};
