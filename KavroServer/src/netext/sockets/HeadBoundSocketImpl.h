#pragma once

#include "netext/deadlines/HeadDeadline.h"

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
};
