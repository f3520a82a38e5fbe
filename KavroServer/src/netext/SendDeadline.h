#pragma once

#include "netext/OfferedWindow.h"

#include <chrono>
#include <cstdint>
#include <optional>

// The send time-out of a body. Progress is how far the peer has read, seen
// as the end of the receive window it offers, not what the socket took nor
// what the peer's kernel merely acknowledged: a peer that stops reading
// leaves the end of its window where it is, however long the sender takes to
// fill the room it announced and whatever its kernel acknowledges late (a
// queue packed tighter, segments taken again once TCP memory is no longer
// short); a reader moves it on by what it reads.
//
// Each 4,000 bytes the end moves past the furthest seen (LEAST_RATE,
// 32 kbit/s) move the deadline on by a second, never to more than the
// silence allowed ahead of now (silenceAllowed()). A reader's kernel
// announces new room in bursts: once its queue is more than half full it
// announces none until a sixteenth of its buffer, and at least a segment,
// is free, so a reader at the least rate may leave its window end where it
// is for as long as it takes to read its whole queue; and that queue holds
// up to twice the most room announced at once (the window widens while the
// queue fills), and never more than the buffer. A window of up to
// SMALL_WINDOW (a 64 KiB receive buffer, or an automatic one that has not
// grown) queues less than 131,072 bytes, read at the least rate in 33 s: it
// is allowed the time-out. A larger one is
// allowed the time to read twice its largest room at the least rate, and
// the time-out beyond that: two minutes or more for a 128 KiB buffer, most
// of an hour for 4 MiB. So a peer that reads at least at the least rate on average is
// never let go, whatever its buffer; one that stops reading is let go one
// time-out after its last read when its window is small, and otherwise by
// the connection's lifetime cap. Room its kernel offers late buys only its
// worth at the least rate.
//
// On a kernel that tells no window, what the peer acknowledged counts; on a
// socket that tells neither (not TCP), the bytes the socket took (took()).
class SendDeadline
{
public:
    using Clock = std::chrono::steady_clock;

    // Bytes per second that keep a body's deadline where it is.
    static constexpr uint64_t LEAST_RATE = 4000;
    // The most room announced at once for which the silence allowed is the
    // time-out: what a receive buffer of 128 KiB in the kernel can announce
    // at most (SO_RCVBUF 64 KiB, which the kernel doubles, or an automatic
    // buffer at its starting size); a window never exceeds the buffer. How
    // much of it is announced depends on the segments that fill it: on
    // loopback (Linux 6) some 95,000 bytes for segments of 64 KiB, up to
    // 111,000 for TLS records or segments of 1,500 bytes, so no lower bound
    // tells a small buffer from a larger one on every path. A 256 KiB
    // buffer announces 166,000 bytes or more.
    static constexpr uint64_t SMALL_WINDOW = 131072;

    // The time-out of a body on a socket with the given send time-out: a
    // sixth more, for the longest wait between the window updates of a
    // slow reader with a small window. Zero or less stays so (no time-out).
    static std::chrono::milliseconds bodyTimeout(std::chrono::milliseconds sendTimeout);
    // How often one waiting for the socket looks at how far the peer has
    // read: a sixteenth of the time-out, at least 10 ms.
    static std::chrono::milliseconds checkInterval(std::chrono::milliseconds timeout);

    // descriptor: the TCP socket whose peer's window counts (-1: none).
    // A time-out of zero or less never passes.
    SendDeadline(int descriptor, std::chrono::milliseconds timeout, Clock::time_point now = Clock::now());

    // The peer offers this window at now: how far its end is past the
    // furthest seen moves the deadline on, and its room counts towards the
    // largest window offered.
    void offered(const OfferedWindow& window, Clock::time_point now = Clock::now());
    // Asks the kernel what window the peer offers now (offered()).
    void look(Clock::time_point now = Clock::now());
    // The socket took bytes at now. The window is looked at too: the room a
    // peer announces shows while the sender fills it. On a socket that tells
    // no window, the bytes count instead.
    void took(int64_t bytes, Clock::time_point now = Clock::now());

    // look(); once the deadline has passed even so, letGo() and a
    // Poco::TimeoutException.
    void check(Clock::time_point now = Clock::now());
    // Sets the socket to be reset when it closes: what it still queues for
    // a peer that does not read is dropped.
    void letGo() const;

    // Time left at now from what is known; zero once it has passed,
    // std::chrono::milliseconds::max() without a time-out.
    std::chrono::milliseconds left(Clock::time_point now = Clock::now()) const;
    bool passed(Clock::time_point now = Clock::now()) const { return left(now).count() <= 0; }
    std::chrono::milliseconds timeout() const { return m_timeout; }
    // How far ahead of now reading may move the deadline: the time-out for
    // a small window, more for a larger one (see above).
    std::chrono::milliseconds silenceAllowed() const;

    // A new time-out, counted from the same start as the one it replaces.
    void setTimeout(std::chrono::milliseconds timeout)
    {
        m_due += timeout - m_timeout;
        m_timeout = timeout;
    }

private:
    void credit(uint64_t bytes, Clock::time_point now);

    int m_descriptor;
    std::chrono::milliseconds m_timeout;
    Clock::time_point m_due;
    // The furthest window end seen; unset until first told, and on a socket
    // that tells none.
    std::optional<uint64_t> m_furthestEnd;
    uint64_t m_largestRoom = 0;
    bool m_tellsWindow = false;
    uint64_t m_uncredited = 0; // bytes not yet worth a whole millisecond
};

// Wait until the socket takes bytes (waitWritable) or has bytes to read
// (waitReadable: a TLS layer that must read before it can write), or has
// failed, looking at the deadline every checkInterval(): a TimeoutException
// once it has passed first (SendDeadline::check()), the framework's socket
// exception on a failed wait.
void waitWritable(int descriptor, SendDeadline& deadline);
void waitReadable(int descriptor, SendDeadline& deadline);

// Sends what the socket takes now of the bytes (at most INT_MAX), without
// blocking: the count sent, 0 when it takes nothing; a failure raises the
// framework's socket exception. flags: more send flags (MSG_MORE).
int64_t sendNow(int descriptor, const char* data, int64_t length, int flags = 0);

// Sends all length bytes without blocking in a send, waiting for the socket
// in between (waitWritable()). Returns length; a failure raises the
// framework's exception, and sent then holds the bytes that went before it.
int64_t sendWithin(int descriptor, const char* data, int64_t length, SendDeadline& deadline, int64_t& sent,
                   int flags = 0);

// The framework's socket exception for an error number (as its own sends raise).
[[noreturn]] void throwSocketError(int error);
