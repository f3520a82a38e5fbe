#pragma once

#include "netext/deadlines/HeadDeadline.h"
#include "netext/sockets/ReceiveWatch.h"

#include <optional>

// Implemented by the socket implementations of accepted connections: while
// a request head is read, each of their receives waits at most until the
// head's deadline rather than the whole receive time-out again, and raises
// Poco::TimeoutException when nothing comes by then (see HeadReceiveTimeout,
// which sets and clears the deadline).
class HeadBoundSocketImpl
{
public:
    virtual ~HeadBoundSocketImpl() = default;

    // Bounds the receives by the deadline; none: by the receive time-out
    // again (as it was before the deadline; may raise the framework's
    // exceptions when the socket has failed).
    virtual void boundReceives(const std::optional<HeadDeadline>& deadline) = 0;

    // When the bytes the last receive returned began to arrive, where that
    // may be long before the receive returned them (over TLS, a record's
    // bytes come out only once it is whole). None: a receive hands bytes
    // out as they arrive, so its return is their arrival.
    virtual std::optional<HeadDeadline::Clock::time_point> receivedBegunAt() const { return std::nullopt; }

    // While set, a receive of a blocking socket that waits for bytes looks
    // at the watch every interval it names, within the receive's own
    // limits (its time-out, a head's deadline); what the watch throws ends
    // the receive. None, or once the watch has nothing more to watch: the
    // receives wait as before. The watch is not owned (see WatchedReceives).
    virtual void watchReceives(ReceiveWatch* watch) = 0;
};
