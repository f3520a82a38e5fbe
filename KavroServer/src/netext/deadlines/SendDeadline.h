#pragma once

#include "netext/deadlines/OfferedWindow.h"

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
// announces none until a sixteenth of its buffer, and a whole segment of the
// sender, is free, so a reader at the least rate may leave its window end
// where it is for as long as it takes to read its whole queue; and that
// queue holds up to twice the largest window offered (the window widens
// while the queue fills), and never more than the buffer. On loopback, whose
// segments are 65,483 bytes, a buffer of 72-112 KiB (SO_RCVBUF) holds
// 145,000-227,000 bytes and reopens its window only once nearly all of them
// are read: 36-57 s at the least rate.
//
// So the silence allowed follows both what the peer first queued and the
// largest window it offered. What got through until its window first shut
// (the first fill, when that is within FILL_EARLY of the start and the
// window then stays shut for FILL_CONFIRM) is what a slow reader holds.
// The largest window is the most room seen at once, or twice the sender's
// segment if more: the room is seen only when the server looks, while the
// kernel cuts its segments to half the largest window it was ever offered.
// A window of up to SMALL_WINDOW (a 64 KiB receive buffer, or an automatic
// one that has not grown) queues less than 131,072 bytes, read at the least
// rate in 33 s: it is allowed the time-out, and the time to read at the
// least rate what its first fill held beyond 131,072 bytes (a fill of more
// than FILL_MOST, or twice the largest window, is not taken: the peer was
// reading on the way).
// A larger one is allowed the time to read twice its largest window at the
// least rate, and the time-out beyond that: two minutes or more for a
// 128 KiB buffer, most of an hour for 4 MiB. Credit refused while less
// silence was allowed (the room announced while the queue filled) is
// granted once more is.
//
// So a peer that reads at least at the least rate on average is never let
// go, whatever its buffer; one that stops reading is let go one time-out
// after its last read when its window is small and it first queued no more
// than 131,072 bytes (a 64 KiB buffer), a little later when it queued more,
// and otherwise by the connection's lifetime cap. Room its kernel offers
// late buys only its worth at the least rate.
//
// On a kernel that tells no window, what the peer acknowledged counts; on a
// socket that tells neither (not TCP), the bytes the socket took (took()).
class SendDeadline
{
public:
    using Clock = std::chrono::steady_clock;

    // Bytes per second that keep a body's deadline where it is.
    static constexpr uint64_t LEAST_RATE = 4000;
    // The largest window (see above) for which the silence allowed is the
    // time-out, or the time the first fill takes to read if longer: what a
    // receive buffer of 128 KiB in the kernel can announce at most
    // (SO_RCVBUF 64 KiB, which the kernel doubles, or an automatic buffer at
    // its starting size); a window never exceeds the buffer. How much of it
    // is announced depends on the segments that fill it: on loopback
    // (Linux 6) some 95,000 bytes for segments of 64 KiB, up to 111,000 for
    // TLS records or segments of 1,500 bytes, so no lower bound tells a
    // small buffer from a larger one on every path (a 96 KiB buffer filled
    // by small writes offers 98,000 at most). A 256 KiB buffer announces
    // 166,000 bytes or more.
    static constexpr uint64_t SMALL_WINDOW = 131072;
    // The largest first fill taken beside twice the largest window: what a
    // 160 KiB buffer holds (325,000 bytes), whose widest room the server may
    // not see. A peer that read 4 MiB fast through a 64 KiB buffer and then
    // stopped is let go one time-out after its last read all the same.
    static constexpr uint64_t FILL_MOST = 3 * SMALL_WINDOW;
    // A first fill is taken only when the window shut this soon after the
    // start: a slow reader's queue fills within a few round trips (or the
    // server's next turns, when it is busy: a second was too little beside
    // 90 other downloads), while a peer that read fast (4 MiB through a
    // 64 KiB buffer, among hundreds) may have its window shut for a moment
    // on the way, with some hundred KB through, and then stop: it is let go
    // one time-out after its last read.
    static constexpr std::chrono::milliseconds FILL_EARLY{5000};
    // ...and stayed shut this long: a peer that reads at the least rate
    // frees a whole segment (32 KiB or more) in 8 s at the soonest, while a
    // fast reader starved for a moment reopens it sooner.
    static constexpr std::chrono::milliseconds FILL_CONFIRM{2000};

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
    // furthest seen moves the deadline on, and its room and twice the
    // segment count towards the largest window offered.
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
    // How far the peer has read as far as known: the furthest end of the
    // window it offered; nothing before a window is seen, and on a socket
    // that tells none.
    std::optional<uint64_t> furthestEnd() const { return m_furthestEnd; }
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
    // Moves the deadline on by credit refused before, as far as the silence
    // allowed now lets it.
    void restoreRefused(Clock::time_point now);
    // Notes what the peer queued until its window first shut.
    void noteFirstFill(const OfferedWindow& window, Clock::time_point now);

    int m_descriptor;
    std::chrono::milliseconds m_timeout;
    Clock::time_point m_start;
    Clock::time_point m_due;
    // The furthest window end seen; unset until first told, and on a socket
    // that tells none.
    std::optional<uint64_t> m_furthestEnd;
    uint64_t m_largestWindow = 0; // the most room seen, or twice the segment
    uint64_t m_startAcked = 0;    // acknowledged when the first window was seen
    bool m_shutSeen = false;      // the window has shut once
    uint64_t m_firstFill = 0;     // bytes that got through until then (see above)
    // Since the first shut, while it waits to be taken as the first fill.
    std::optional<Clock::time_point> m_shutAt;
    uint64_t m_shutEnd = 0;
    uint64_t m_shutFill = 0;
    std::chrono::milliseconds m_refused{0}; // credit the silence allowed held back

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
