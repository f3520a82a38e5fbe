/*
 * Sends a body laid out as a head, a piece repeated over a length and a tail, in turns on a
 * non-blocking socket. send() moves at most a byte budget per turn and returns More, Done or Cut.
 * sendAll() repeats turns and waits for the socket in between. end() acts once, whether called on
 * completion, by a time limit or by the destructor: it drops the bulk-sender count, restores
 * blocking mode and reports the bytes sent to the end callback.
 */
#include "netext/sending/PendingBody.h"

#include "netext/sending/BodySend.h"
#include "netext/deadlines/SendDeadline.h"

#include <algorithm>
#include <climits>

BodyLayout::Span BodyLayout::at(int64_t position) const
{
    if (position < 0)
        return {nullptr, 0};
    if (position < headLength)
        return {head + position, headLength - position};
    position -= headLength;
    if (position < repeatedLength && pieceLength > 0)
    {
        // The repeat cycles over the piece: with pieceLength 10 and repeatedLength 25, position 23
        // gives offset 3 and a span of min(7, 2) = 2 bytes, the last of the repeat.
        const int64_t offset = position % pieceLength;
        return {piece + offset, std::min(pieceLength - offset, repeatedLength - position)};
    }
    position -= repeatedLength;
    if (position < tailLength)
        return {tail + position, tailLength - position};
    return {nullptr, 0};
}

// alreadySent is clamped into the body's range; with no deadline given, one starts now from the
// socket's send time-out.
PendingBody::PendingBody(Poco::Net::StreamSocket socket, const BodyLayout& layout,
                         std::unique_ptr<BulkSendScope> bulkSend, int64_t alreadySent,
                         std::optional<SendDeadline> deadline)
    : m_socket(std::move(socket))
    , m_layout(layout)
    , m_bulkSend(std::move(bulkSend))
    , m_sent(std::clamp<int64_t>(alreadySent, 0, layout.total()))
    , m_deadline(deadline ? *deadline : bodyDeadline(m_socket))
{
}

PendingBody::~PendingBody()
{
    end(false);
}

void PendingBody::setTimeLimit(Poco::Clock::ClockDiff micros)
{
    m_timeLimit = micros;
    if (m_sent < length() && m_start.elapsed() >= micros)
        end(false);
}

PendingBody::Progress PendingBody::send(int64_t budget)
{
    if (m_ended)
        return m_sent >= length() ? Progress::Done : Progress::Cut;
    // An unfinished body is cut once the time since m_start reaches the limit, checked each turn,
    // as setTimeLimit also checks at once.
    if (m_sent < length() && m_timeLimit && m_start.elapsed() >= *m_timeLimit)
    {
        end(false);
        return Progress::Cut;
    }
    if (!m_nonBlocking)
    {
        m_socket.setBlocking(false);
        m_nonBlocking = true;
    }
    int64_t step = 0;
    try
    {
        while (m_sent < length() && step < budget)
        {
            BodyLayout::Span span = m_layout.at(m_sent);
            // Each send is capped by the span, by what is left of the budget and by INT_MAX.
            span.length = std::min({span.length, budget - step, int64_t{INT_MAX}});
            const int64_t n = sendSpan(span);
            if (n <= 0)
                break; // the socket takes nothing more now
            m_sent += n;
            step += n;
            // A short send means the socket's buffer is full: asking again
            // now would only be told so, a system call per step for nothing.
            if (n < span.length)
                break;
        }
    }
    catch (...)
    {
        // Bytes that went out before a failure are still reported, though the deadline is not told
        // of them.
        if (step > 0 && m_onSent)
            m_onSent(step);
        throw;
    }
    m_deadline.took(step);
    if (step > 0 && m_onSent)
        m_onSent(step);
    if (m_sent < length())
        return Progress::More;
    end(true);
    return Progress::Done;
}

PendingBody::Progress PendingBody::sendAll(Poco::Timespan timeout)
{
    m_deadline.setTimeout(SendDeadline::bodyTimeout(std::chrono::milliseconds(timeout.totalMilliseconds())));
    for (;;)
    {
        const Progress progress = send(LOOP_BUDGET);
        if (progress != Progress::More)
            return progress;
        waitWritable(m_socket.impl()->sockfd(), m_deadline);
    }
}

bool PendingBody::withinSendTime()
{
    if (m_ended)
        return true;
    m_deadline.look();
    return !m_deadline.passed();
}

void PendingBody::letGo()
{
    m_deadline.letGo();
}

int64_t PendingBody::sendSpan(const BodyLayout::Span& span)
{
    if (m_bulkSend)
        m_bulkSend->share();
    return sendNow(m_socket.impl()->sockfd(), span.data, span.length);
}

void PendingBody::end(bool complete)
{
    if (m_ended)
        return;
    m_ended = true;
    m_bulkSend.reset();
    if (m_nonBlocking)
    {
        try
        {
            m_socket.setBlocking(true);
        }
        catch (...)
        {
            // A socket closed meanwhile has no mode to restore.
        }
    }
    if (m_onEnd)
    {
        try
        {
            m_onEnd(m_sent, complete);
        }
        catch (...)
        {
        }
    }
}
