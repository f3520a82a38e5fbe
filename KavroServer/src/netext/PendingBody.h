#pragma once

#include "netext/BulkSendScope.h"

#include <Poco/Clock.h>
#include <Poco/Net/StreamSocket.h>

#include <cstdint>
#include <functional>
#include <memory>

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
// send buffer among many senders) until it ends. While the body is sent the
// socket does not block; it blocks again once the body has ended.
class PendingBody
{
public:
    enum class Progress
    {
        More,  // the socket took what it could: call again when it takes bytes
        Ahead, // far ahead of the other bulk senders: call again a little later
        Done,  // the whole body went out
        Cut    // the time limit passed first: the body stays short
    };

    // Told the bytes of each send that went out (the transfer's statistics).
    using SentCallback = std::function<void(int64_t bytes)>;
    // Told once when the body ends, however it ends: the bytes sent and
    // whether that was all of them (the exchange's access-log record).
    using EndCallback = std::function<void(int64_t sent, bool complete)>;

    // alreadySent: the body's first bytes, written before by other means.
    PendingBody(Poco::Net::StreamSocket socket, const BodyLayout& layout, std::unique_ptr<BulkSendScope> bulkSend,
                int64_t alreadySent = 0);
    ~PendingBody();

    PendingBody(const PendingBody&) = delete;
    PendingBody& operator=(const PendingBody&) = delete;

    void onSent(SentCallback callback) { m_onSent = std::move(callback); }
    void onEnd(EndCallback callback) { m_onEnd = std::move(callback); }
    // No bytes are sent once this time has passed since the body was made;
    // a send in progress finishes its step.
    void setTimeLimit(Poco::Clock::ClockDiff micros) { m_timeLimit = micros; }

    // Sends without waiting what the socket takes, up to budget bytes. A
    // failed send raises the framework's socket exception (a reset, a closed
    // peer) after the bytes before it were counted. While many connections
    // send bulk bodies, one that is more than BulkSendScope::LEAD_LIMIT ahead
    // of the fair share sends nothing (Ahead) until the others caught up,
    // for at most BulkSendScope::MAX_WAIT_MS at a time; then a slice
    // (BulkSendScope::SLICE) goes before it holds back again.
    Progress send(int64_t budget);

    // send() until the body has ended, waiting for the socket up to timeout
    // each time it takes nothing (the send time-out: TimeoutException).
    Progress sendAll(Poco::Timespan timeout);

    // Bytes of the body sent, those before it was made included.
    int64_t sent() const { return m_sent; }
    int64_t length() const { return m_layout.total(); }

    // The most bytes one send() call of the loop takes: a busy connection
    // must not keep the loop from the others for long.
    static constexpr int64_t LOOP_BUDGET = BulkSendScope::SLICE;

private:
    // True when the body should hold back for the other senders now.
    bool holdsBack();
    int64_t sendSpan(const BodyLayout::Span& span);
    void end(bool complete);

    Poco::Net::StreamSocket m_socket;
    const BodyLayout m_layout;
    std::unique_ptr<BulkSendScope> m_bulkSend;
    SentCallback m_onSent;
    EndCallback m_onEnd;
    const Poco::Clock m_start;
    Poco::Clock::ClockDiff m_timeLimit = 0;
    int64_t m_sent = 0;
    bool m_nonBlocking = false;
    bool m_holding = false;
    Poco::Clock m_holdingSince;
    int64_t m_release = 0; // bytes that may go before the body holds back again
    bool m_ended = false;
};
