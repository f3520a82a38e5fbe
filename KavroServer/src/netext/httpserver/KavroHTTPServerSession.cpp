#include "netext/httpserver/KavroHTTPServerSession.h"

#include "netext/sockets/ArrivalSocketImpl.h"
#include "netext/sending/BodySend.h"
#include "netext/deadlines/HeadReceiveTimeout.h"
#include "netext/httpserver/KavroHTTPHeaderInputStream.h"
#include "netext/httpserver/KavroHTTPResponseStream.h"
#include "netext/sending/PendingBody.h"
#include "netext/deadlines/SendDeadline.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPBufferAllocator.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <poll.h>

namespace
{
// Bytes a keep-alive wait inside TLS takes ahead of the reader at once: what
// the session's buffer takes in one receive.
constexpr int kArrivalBytes = Poco::Net::HTTPBufferAllocator::BUFFER_SIZE;
} // namespace

KavroHTTPServerSession::KavroHTTPServerSession(const Poco::Net::StreamSocket& socket,
                                               Poco::Net::HTTPServerParams::Ptr params)
    : Poco::Net::HTTPServerSession(socket, params)
    , m_keepAliveTimeout(params->getKeepAliveTimeout().totalMilliseconds())
{
}

KavroHTTPServerSession::~KavroHTTPServerSession() = default;

void KavroHTTPServerSession::setPendingBody(std::unique_ptr<PendingBody> body)
{
    m_pendingBody = std::move(body);
}

void KavroHTTPServerSession::dropPendingBody()
{
    if (m_pendingBody)
        noteBodyDeadline(m_pendingBody->deadline());
    m_pendingBody.reset();
}

KavroHTTPHeaderInputStream& KavroHTTPServerSession::headerStream()
{
    if (!m_headerStream)
        m_headerStream = std::make_unique<KavroHTTPHeaderInputStream>(*this);
    return *m_headerStream;
}

KavroHTTPResponseStream& KavroHTTPServerSession::responseStream()
{
    if (!m_responseStream)
        m_responseStream = std::make_unique<KavroHTTPResponseStream>(*this);
    return *m_responseStream;
}

int KavroHTTPServerSession::readRaw(char* buffer, int64_t length)
{
    if (length <= 0)
        return 0;
    const int n = read(buffer, static_cast<std::streamsize>(std::min<int64_t>(length, INT_MAX)));
    m_rawBytes += std::max(n, 0);
    return n;
}

int KavroHTTPServerSession::readByte()
{
    if (buffered() == 0)
        refill();
    if (buffered() == 0)
        return -1;
    char c = 0;
    read(&c, 1);
    return static_cast<unsigned char>(c);
}

const Poco::Net::SocketAddress& KavroHTTPServerSession::connectionClientAddress()
{
    if (!m_clientAddress)
        m_clientAddress = clientAddress();
    return *m_clientAddress;
}

const Poco::Net::SocketAddress& KavroHTTPServerSession::connectionServerAddress()
{
    if (!m_serverAddress)
        m_serverAddress = serverAddress();
    return *m_serverAddress;
}

int KavroHTTPServerSession::writeRaw(const char* buffer, int64_t length)
{
    if (length <= 0)
        return 0;
    const int n = write(buffer, static_cast<std::streamsize>(std::min<int64_t>(length, INT_MAX)));
    m_rawBytes += std::max(n, 0);
    return n;
}

int64_t KavroHTTPServerSession::writeRawAll(const char* buffer, int64_t length)
{
    int64_t written = 0;
    while (written < length)
    {
        const int n = writeRaw(buffer + written, length - written);
        if (n <= 0)
            break;
        written += n;
    }
    return written;
}

int KavroHTTPServerSession::writeRawWithin(const char* buffer, int64_t length, SendDeadline& deadline)
{
    if (length <= 0)
        return 0;
    const int bounded = static_cast<int>(std::min<int64_t>(length, INT_MAX));
    try
    {
        int64_t sent = 0;
        try
        {
            sendWithin(socket(), buffer, bounded, deadline, sent);
        }
        catch (...)
        {
            m_rawBytes += sent;
            throw;
        }
        m_rawBytes += sent;
        return static_cast<int>(sent);
    }
    catch (const Poco::Exception& e)
    {
        // Recorded as the framework's own writes record a failure.
        setException(e);
        throw;
    }
}

bool KavroHTTPServerSession::waitForRequest()
{
    // The first request is waited for by the framework (once per connection);
    // its wait does not look at the buffer, so it must not be filled here.
    if (m_first)
    {
        m_first = false;
        return hasMoreRequests();
    }
    const auto end = std::chrono::steady_clock::now() + m_keepAliveTimeout;
    for (;;)
    {
        if (buffered() == 0 && getKeepAlive() && socket().impl()->initialized())
        {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds::zero())
                return false;
            if (!socket().secure())
            {
                if (!readableWithin(left))
                    return false;
                // The first bytes of the next request have arrived: its head's
                // time runs from now. They are taken into the buffer, so that
                // hasMoreRequests() answers without waiting again.
                noteRequestBegun(std::chrono::steady_clock::now());
                refill();
            }
            // Bytes that a TLS layer has already decrypted do not show on the
            // descriptor: ask the socket first.
            else if (socket().impl()->available() <= 0 && !recordArrivedWithin(left))
            {
                return false;
            }
            else if (auto* const arrivals = dynamic_cast<ArrivalSocketImpl*>(socket().impl());
                     arrivals && !arrivals->arrived().empty())
            {
                refill(); // what the socket took ahead, without a wait
            }
        }
        // Empty lines are no part of the request that follows them: while
        // nothing else has come, the connection waits on, its idle time
        // running, and no head has begun.
        if (getKeepAlive() && buffered() > 0)
        {
            dropEmptyLines();
            if (buffered() == 0 && !m_strayCr)
            {
                m_requestBegun.reset();
                continue;
            }
        }
        return hasMoreRequests();
    }
}

bool KavroHTTPServerSession::recordArrivedWithin(std::chrono::milliseconds time)
{
    using Clock = std::chrono::steady_clock;
    auto* const arrivals = dynamic_cast<ArrivalSocketImpl*>(socket().impl());
    const Clock::time_point idleEnd = Clock::now() + time;
    // While part of a record has arrived (partEnd later than idleEnd): when
    // the record must be whole.
    Clock::time_point partEnd = idleEnd;
    // Each turn waits for the descriptor, which a record without bytes
    // leaves empty: at most the time in all, or a record's time.
    for (;;)
    {
        const Clock::time_point now = Clock::now();
        if (now >= partEnd || !readableWithin(std::chrono::ceil<std::chrono::milliseconds>(partEnd - now)))
            return false;
        if (!arrivals)
        {
            noteRequestBegun(Clock::now());
            return true;
        }
        // Whole records are kept by the socket for the head's read.
        const int received = arrivals->receiveArrived(kArrivalBytes);
        if (received == 0)
            return false; // the peer closed between requests
        if (received > 0)
        {
            // The head began with the first byte of the record that brought it.
            noteRequestBegun(HeadReceiveTimeout::receivedBegunAt(socket()));
            return true;
        }
        // Part of a record may begin a request: it has the receive time-out
        // from its first byte to come whole. A record that turns out to
        // carry no request bytes (a key update) leaves the idle time as it
        // was; a part behind such records is a record of its own, its time
        // from now, unless the idle time is over.
        const bool partBefore = partEnd > idleEnd;
        if (!arrivals->partlyArrived() || (partBefore && arrivals->endedWithoutBytes()))
            partEnd = idleEnd;
        if (arrivals->partlyArrived() && partEnd == idleEnd && (!partBefore || now < idleEnd))
            partEnd = std::max(idleEnd, now + std::chrono::milliseconds(getTimeout().totalMilliseconds()));
    }
}

void KavroHTTPServerSession::noteRequestBegun(std::chrono::steady_clock::time_point at)
{
    if (!m_requestBegun)
        m_requestBegun = at;
}

std::chrono::steady_clock::time_point KavroHTTPServerSession::takeRequestBegun()
{
    const std::chrono::steady_clock::time_point begun = m_requestBegun.value_or(std::chrono::steady_clock::now());
    m_requestBegun.reset();
    return begun;
}

bool KavroHTTPServerSession::idle()
{
    return !m_first && buffered() == 0 && getKeepAlive() && socket().impl()->initialized() &&
           (!socket().secure() || socket().impl()->available() <= 0);
}

bool KavroHTTPServerSession::takeArrived()
{
    if (buffered() == 0 && socket().impl()->initialized())
        refill();
    return hasMoreRequests();
}

bool KavroHTTPServerSession::takeEmptyLine()
{
    if (m_emptyLines >= EMPTY_LINES_BEFORE_REQUEST)
        return false;
    ++m_emptyLines;
    return true;
}

void KavroHTTPServerSession::dropEmptyLines()
{
    // The byte after a CR is looked at only while it is buffered: a peek
    // of an empty buffer would receive.
    while (!m_strayCr && buffered() >= 2 && peek() == '\r' && takeEmptyLine())
    {
        get();
        if (peek() == '\n')
            get();
        else
            m_strayCr = true;
    }
}

bool KavroHTTPServerSession::takeStrayCr()
{
    const bool stray = m_strayCr;
    m_strayCr = false;
    return stray;
}

void KavroHTTPServerSession::discardBuffered()
{
    char sink[256];
    while (buffered() > 0)
        read(sink, std::min<std::streamsize>(buffered(), sizeof sink));
}

int64_t KavroHTTPServerSession::takeRawBytes()
{
    const int64_t bytes = m_rawBytes;
    m_rawBytes = 0;
    return bytes;
}

bool KavroHTTPServerSession::readableWithin(std::chrono::milliseconds time)
{
    pollfd waiting{socket().impl()->sockfd(), POLLIN, 0};
    int ready = 0;
    do
    {
        ready = ::poll(&waiting, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(time.count(), INT_MAX)));
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}
