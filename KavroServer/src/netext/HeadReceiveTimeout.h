#pragma once

#include "netext/HeadDeadline.h"

#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <optional>

class HeadBoundSocketImpl;

// While it lives, the socket's receives must end within the socket's
// receive time-out of the first byte of a request head: each waits at most
// what is left of that time (a socket that is a HeadBoundSocketImpl is told
// the deadline; on any other the receive time-out is lowered once to what
// is left now). Afterwards the receive time-out is what it was: a request
// body's receives each get the whole time-out again, since a slow upload is
// a real client. A socket without a receive time-out is left as it is.
class HeadReceiveTimeout
{
public:
    HeadReceiveTimeout(Poco::Net::StreamSocket& socket, HeadDeadline::Clock::time_point firstByte);
    ~HeadReceiveTimeout();

    HeadReceiveTimeout(const HeadReceiveTimeout&) = delete;
    HeadReceiveTimeout& operator=(const HeadReceiveTimeout&) = delete;

    // The head's time has run out (a receive that failed now failed for it).
    bool passed() const { return m_deadline && m_deadline->passed(HeadDeadline::Clock::now()); }

private:
    Poco::Net::StreamSocket& m_socket;
    const Poco::Timespan m_receiveTimeout;
    std::optional<HeadDeadline> m_deadline;
    HeadBoundSocketImpl* m_bound = nullptr;
};
