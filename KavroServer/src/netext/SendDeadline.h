#pragma once

#include <chrono>
#include <cstdint>

// The send time-out of a body: a peer that takes less than PROGRESS bytes
// within the time-out is taken for one that stopped reading, and its body
// fails. The time starts again only once the socket has taken PROGRESS bytes
// since it last started: a peer that has stopped reading may still let a
// few bytes through now and then (the kernel makes room in a full receive
// queue by packing it tighter), and each would otherwise start the time-out
// again and keep the connection to its lifetime cap.
class SendDeadline
{
public:
    using Clock = std::chrono::steady_clock;

    // About 70 kbit/s over the 30 s of a connection's send time-out.
    static constexpr int64_t PROGRESS = 262144;

    // A time-out of zero or less never passes.
    explicit SendDeadline(std::chrono::milliseconds timeout, Clock::time_point now = Clock::now());

    // The socket took bytes at now; true when that started the time again.
    bool took(int64_t bytes, Clock::time_point now = Clock::now());

    // Time left at now; zero once it has passed, std::chrono::milliseconds::max()
    // without a time-out.
    std::chrono::milliseconds left(Clock::time_point now = Clock::now()) const;
    bool passed(Clock::time_point now = Clock::now()) const { return left(now).count() <= 0; }

    void setTimeout(std::chrono::milliseconds timeout) { m_timeout = timeout; }

private:
    std::chrono::milliseconds m_timeout;
    Clock::time_point m_start;
    int64_t m_taken = 0; // since the time last started
};

// Waits until the socket takes bytes or has failed; TimeoutException once
// the deadline has passed first, the framework's socket exception on a
// failed wait.
void waitWritable(int descriptor, const SendDeadline& deadline);

// Sends what the socket takes now of the bytes (at most INT_MAX), without
// blocking: the count sent, 0 when it takes nothing; a failure raises the
// framework's socket exception.
int64_t sendNow(int descriptor, const char* data, int64_t length);

// Sends all length bytes without blocking in a send, waiting for the socket
// in between (waitWritable()), and tells the deadline what went. Returns
// length; a failure raises the framework's exception, and sent then holds
// the bytes that went before it.
int64_t sendWithin(int descriptor, const char* data, int64_t length, SendDeadline& deadline, int64_t& sent);

// The framework's socket exception for an error number (as its own sends raise).
[[noreturn]] void throwSocketError(int error);
