#pragma once

#include "netext/sending/BulkSendScope.h"
#include "netext/deadlines/SendDeadline.h"

#include <Poco/Clock.h>
#include <Poco/Net/StreamSocket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

// A response body made of bytes that live as long as the process: a fixed
// start, one piece repeated up to a length, a fixed end (any may be empty).
struct BodyLayout
{
    const char* head = nullptr;
    int64_t headLength = 0;
    const char* piece = nullptr;
    int64_t pieceLength = 0;
    int64_t repeatedLength = 0; // bytes of the repeated piece in all
    const char* tail = nullptr;
    int64_t tailLength = 0;

    struct Span
    {
        const char* data;
        int64_t length;
    };

    int64_t total() const { return headLength + repeatedLength + tailLength; }
    // The bytes from position on up to the end of the part (or repetition of
    // the piece) they lie in; {nullptr, 0} at or past the end.
    Span at(int64_t position) const;
};

// The body of an answer whose head is already on its way, sent without a
// thread of its own: the keep-alive loop calls send() whenever the socket
// takes bytes, and each call sends what the socket takes at once, at most a
// budget. The body of a bulk transfer keeps its BulkSendScope (the small
// send buffer among many senders) until it ends; it is never held back for
// other senders. While the body is sent the socket does not block; it blocks
// again once the body has ended.
class PendingBody
{
public:
    enum class Progress
    {
        More, // the socket took what it could: call again when it takes bytes
        Done, // the whole body went out
        Cut    // the time limit passed first: the body stays short
    };

    // Told the bytes of each send that went out (the transfer's statistics).
    using SentCallback = std::function<void(int64_t bytes)>;
    // Told once when the body ends, however it ends: the bytes sent and
    // whether that was all of them (the exchange's access-log record).
    using EndCallback = std::function<void(int64_t sent, bool complete)>;

    // alreadySent: the body's first bytes, written before by other means;
    // deadline: the send deadline those writes ran under, which the rest of
    // the body keeps (one deadline per body, not a new one at the hand-over).
    PendingBody(Poco::Net::StreamSocket socket, const BodyLayout& layout, std::unique_ptr<BulkSendScope> bulkSend,
                int64_t alreadySent = 0, std::optional<SendDeadline> deadline = std::nullopt);
    ~PendingBody();

    PendingBody(const PendingBody&) = delete;
    PendingBody& operator=(const PendingBody&) = delete;

    void onSent(SentCallback callback) { m_onSent = std::move(callback); }
    void onEnd(EndCallback callback) { m_onEnd = std::move(callback); }
    // No bytes are sent once this time has passed since the body was made;
    // a send in progress finishes its step. A limit that has passed already
    // (0 or less among them) cuts the body at once: it ends here, short.
    // Without a call, no limit.
    void setTimeLimit(Poco::Clock::ClockDiff micros);

    // True once the body has ended, whole or cut.
    bool ended() const { return m_ended; }

    // Sends without waiting what the socket takes, up to budget bytes. A
    // failed send raises the framework's socket exception (a reset, a closed
    // peer) after the bytes before it were counted.
    Progress send(int64_t budget);

    // False once the body's send time-out (the socket's, see SendDeadline)
    // has passed: the peer has not read enough of it in time (looked at
    // now). The one who waits for the socket asks every
    // SendDeadline::checkInterval() of the time-out.
    bool withinSendTime();
    // The body's time has passed and its connection ends: the socket is set
    // to be reset when it closes, so that nothing stays queued for a peer
    // that does not read.
    void letGo();
    std::chrono::milliseconds sendTimeout() const { return m_deadline.timeout(); }
    const SendDeadline& deadline() const { return m_deadline; }

    // send() until the body has ended, waiting for the socket whenever it
    // takes nothing: a TimeoutException once the send time-out
    // (SendDeadline::bodyTimeout() of timeout, or none when 0) has expired,
    // as on the keep-alive loop.
    Progress sendAll(Poco::Timespan timeout);

    // Bytes of the body sent, those before it was made included.
    int64_t sent() const { return m_sent; }
    int64_t length() const { return m_layout.total(); }

    // The most bytes one send() call of the loop takes: a busy connection
    // must not keep the loop from the others for long.
    static constexpr int64_t LOOP_BUDGET = 262144;

private:
    int64_t sendSpan(const BodyLayout::Span& span);
    void end(bool complete);

    Poco::Net::StreamSocket m_socket;
    const BodyLayout m_layout;
    std::unique_ptr<BulkSendScope> m_bulkSend;
    SentCallback m_onSent;
    EndCallback m_onEnd;
    const Poco::Clock m_start;
    std::optional<Poco::Clock::ClockDiff> m_timeLimit;
    int64_t m_sent = 0;
    // The socket's send time-out, from the body's start.
    SendDeadline m_deadline;
    bool m_nonBlocking = false;
    bool m_ended = false;
};
