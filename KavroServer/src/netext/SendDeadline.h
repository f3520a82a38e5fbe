#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

// The send time-out of a body. Progress is how far the peer has read, seen
// as the end of the receive window it offers (what it acknowledged and the
// room it announces beyond that, from the kernel's TCP_INFO), not what the
// socket took nor what the peer's kernel merely acknowledged: a peer that
// stops reading leaves the end of its window where it is, however long the
// sender takes to fill the room it announced and whatever the kernel
// acknowledges late (a queue packed tighter, segments taken again once TCP
// memory is no longer short); a reader moves it on by what it reads.
// Each 4,000 bytes the end moves past the furthest seen (LEAST_RATE,
// 32 kbit/s) move the deadline on by a second, never to more than the
// time-out ahead of now. A peer that reads at least that fast on average is
// never let go, however its window updates bunch up (through a 64 KiB
// receive buffer a 32 kbit/s reader announces room in bursts up to about
// 32 s apart, which the time-out, the socket's send time-out and a sixth,
// 35 s for 30 s, leaves room for); one that stops reading is let go one
// time-out after its last read, and room its kernel offers later (a window
// grown as data arrives) buys only its worth at that rate. A body whose
// deadline passes fails, and its connection is reset when it closes (nothing
// stays queued for a peer that does not read).
// On a kernel that tells no window, what the peer acknowledged counts; on a
// socket that tells neither (not TCP), the bytes the socket took (took()).
class SendDeadline
{
public:
    using Clock = std::chrono::steady_clock;

    // Bytes per second that keep a body's deadline where it is.
    static constexpr uint64_t LEAST_RATE = 4000;

    // The time-out of a body on a socket with the given send time-out: a
    // sixth more, for the longest wait between the window updates of a
    // slow reader. Zero or less stays so (no time-out).
    static std::chrono::milliseconds bodyTimeout(std::chrono::milliseconds sendTimeout);
    // How often one waiting for the socket looks at how far the peer has
    // read: a sixteenth of the time-out, at least 10 ms.
    static std::chrono::milliseconds checkInterval(std::chrono::milliseconds timeout);

    // descriptor: the TCP socket whose peer's window counts (-1: none).
    // A time-out of zero or less never passes.
    SendDeadline(int descriptor, std::chrono::milliseconds timeout, Clock::time_point now = Clock::now());

    // The peer's receive window ends windowEnd bytes into the connection by
    // now: how far that is past the furthest end seen moves the deadline on.
    void windowEndsAt(uint64_t windowEnd, Clock::time_point now = Clock::now());
    // The socket took bytes at now: counts only on a socket that tells no
    // window.
    void took(int64_t bytes, Clock::time_point now = Clock::now());

    // Asks the kernel where the peer's window ends (windowEndsAt()); true
    // when the time-out has passed even so. The connection is then set to
    // be reset when it closes.
    bool expired(Clock::time_point now = Clock::now());
    // expired(), as the exception a send raises: Poco::TimeoutException.
    void check(Clock::time_point now = Clock::now());

    // Time left at now from what is known; zero once it has passed,
    // std::chrono::milliseconds::max() without a time-out.
    std::chrono::milliseconds left(Clock::time_point now = Clock::now()) const;
    bool passed(Clock::time_point now = Clock::now()) const { return left(now).count() <= 0; }
    std::chrono::milliseconds timeout() const { return m_timeout; }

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
    // The furthest window end seen; unset until first asked, and on a
    // socket that tells none.
    std::optional<uint64_t> m_furthestEnd;
    bool m_tellsWindow;
    uint64_t m_uncredited = 0; // bytes not yet worth a whole millisecond
};

// Where the receive window that the peer of a TCP socket offers ends, in
// bytes from the start of the connection: the bytes it acknowledged and the
// room it announced beyond them (the acknowledged bytes alone on a kernel
// that tells no window, before Linux 5.4); unset when the kernel tells
// neither (not a TCP socket).
std::optional<uint64_t> receiveWindowEnd(int descriptor);

// Sets the socket to be reset when it closes: what it still queues is
// dropped at once, rather than held for a peer that does not read.
void resetOnClose(int descriptor);

// Waits until the socket takes bytes (or, with readable, has bytes to read)
// or has failed, looking at the deadline every checkInterval(): a
// TimeoutException once it has expired first, the framework's socket
// exception on a failed wait.
void waitWritable(int descriptor, SendDeadline& deadline, bool readable = false);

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
