#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

// The send time-out of a body. Progress is what the peer has acknowledged
// (the kernel's count of acknowledged bytes), not what the socket took: a
// peer that has stopped reading still lets the kernel take bytes now and
// then, and acknowledges up to about 125 KiB past its full receive queue
// (the kernel packs the queue tighter to make room), then nothing.
// Acknowledged bytes buy time at the least rate a reader must keep,
// LEAST_RATE (32 kbit/s): each 4,000 bytes move the deadline on by a
// second, never to more than the time-out ahead of now. A peer that reads
// at least that fast on average is never let go, however its
// acknowledgements bunch up (through a 64 KiB receive buffer a 32 kbit/s
// reader acknowledges in bursts up to about 32 s apart, which the time-out,
// the socket's send time-out and a sixth, 35 s for 30 s, leaves room for);
// one that stops reading is let go one time-out after its last read, and
// what the kernel acknowledges later by packing the queue buys only the
// time it is worth at that rate, not a whole new time-out. A body whose
// deadline passes fails, and its connection is reset when it closes
// (nothing stays queued for a peer that does not read).
// On a socket that tells no acknowledged bytes (not TCP), the bytes the
// socket took count instead (took()).
class SendDeadline
{
public:
    using Clock = std::chrono::steady_clock;

    // Bytes per second that keep a body's deadline where it is.
    static constexpr uint64_t LEAST_RATE = 4000;

    // The time-out of a body on a socket with the given send time-out: a
    // sixth more, for the longest wait between the acknowledgements of a
    // slow reader. Zero or less stays so (no time-out).
    static std::chrono::milliseconds bodyTimeout(std::chrono::milliseconds sendTimeout);
    // How often one waiting for the socket looks at what the peer
    // acknowledged: a sixteenth of the time-out, at least 10 ms.
    static std::chrono::milliseconds checkInterval(std::chrono::milliseconds timeout);

    // descriptor: the TCP socket whose acknowledgements count (-1: none).
    // A time-out of zero or less never passes.
    SendDeadline(int descriptor, std::chrono::milliseconds timeout, Clock::time_point now = Clock::now());

    // The peer has acknowledged acked bytes in all on the connection by
    // now: what is new since the last count moves the deadline on.
    void acknowledged(uint64_t acked, Clock::time_point now = Clock::now());
    // The socket took bytes at now: counts only on a socket that tells no
    // acknowledgements.
    void took(int64_t bytes, Clock::time_point now = Clock::now());

    // Asks the kernel what the peer acknowledged (acknowledged()); true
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
    // Acknowledged in all at the last count; unset until first asked, and
    // on a socket that tells none.
    std::optional<uint64_t> m_ackedCounted;
    bool m_tellsAcknowledged;
    uint64_t m_uncredited = 0; // bytes not yet worth a whole millisecond
};

// The bytes the peer of a TCP socket has acknowledged in all; unset when the
// kernel does not tell (not a TCP socket).
std::optional<uint64_t> acknowledgedBytes(int descriptor);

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
