#pragma once

#include <string_view>

// Implemented by the socket implementations of accepted connections that an
// event loop serves: they take arrived bytes ahead of their reader without
// waiting (no peek: every later receive drains them first), and they know a
// bound of what their sends may have left in the kernel's send queue.
class ArrivalSocketImpl
{
public:
    virtual ~ArrivalSocketImpl() = default;

    // Without waiting, takes up to capacity arrived bytes ahead of the reader
    // (none may be held yet): their count, 0 when the peer has closed, -1
    // when nothing (or, over TLS, no whole record) has arrived. Errors raise
    // the framework's exceptions.
    virtual int receiveArrived(int capacity) = 0;
    // After receiveArrived() found nothing: true when part of something has
    // arrived all the same (over TLS, part of a record), false when nothing
    // has.
    virtual bool partlyArrived() = 0;
    // After receiveArrived() found nothing: true when it took whole what
    // carried nothing for the reader (over TLS, records without bytes: a
    // key update), so that what partlyArrived() reports now, if anything,
    // began after them.
    virtual bool endedWithoutBytes() const { return false; }
    // The bytes taken ahead of the reader and not yet received.
    virtual std::string_view arrived() const = 0;

    // True when at most limit bytes sent on this socket may still wait in
    // its send queue. Known without a system call while less than limit has
    // been sent since the queue was last seen; asks the kernel otherwise.
    virtual bool sendQueueWithin(int limit) = 0;
    // Bytes went out past the socket's own sends (a body the loop sent on its
    // descriptor): the queue must be asked for.
    virtual void forgetSendQueue() = 0;

    // The connection waits for its next request: memory kept only for the
    // bytes in flight may go.
    virtual void releaseIdleMemory() = 0;
};
