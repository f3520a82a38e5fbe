#include "netext/tls/KavroSecureStreamSocketImpl.h"

#include "netext/shared/SocketEnd.h"
#include "netext/shared/ThreadSanitizerSync.h"
#include "netext/tls/TlsErrorQueueGuard.h"
#include "netext/tls/TlsReadBudget.h"

#include <Poco/Exception.h>
#include <Poco/Net/Socket.h>
#include <Poco/Timestamp.h>

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>

namespace
{
// Bytes taken from the TLS layer by one peek: enough for one sniff of the
// protocol and one request line.
constexpr int kPeekBlock = 16384;

// Repeats a TLS step on the non-blocking socket while it answers that it
// needs to read or write, waiting for the socket in between with what is
// left of the limit. Returns the step's first other answer; throws
// Poco::TimeoutException with the given text once the limit has passed.
int stepWithin(Poco::Net::StreamSocketImpl& socket, const Poco::Timespan& limit, const char* late,
               const std::function<int()>& step)
{
    const Poco::Timestamp start;
    for (;;)
    {
        const int rc = step();
        if (rc != Poco::Net::SecureStreamSocket::ERR_SSL_WANT_READ &&
            rc != Poco::Net::SecureStreamSocket::ERR_SSL_WANT_WRITE)
            return rc;
        const Poco::Timespan left = limit - Poco::Timespan(start.elapsed());
        if (left <= 0)
            throw Poco::TimeoutException(late);
        const int mode = rc == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_WRITE ? Poco::Net::Socket::SELECT_WRITE
                                                                                 : Poco::Net::Socket::SELECT_READ;
        if (!socket.poll(left, mode))
            throw Poco::TimeoutException(late);
    }
}

// Largest plaintext of one TLS record, and more than any record adds to it.
constexpr int kRecordSize = 16384;
constexpr int kRecordOverhead = 64;
} // namespace

// Names the socket whose handshake steps run on this thread, for noteState().
class KavroSecureStreamSocketImpl::HandshakeWatch
{
public:
    explicit HandshakeWatch(KavroSecureStreamSocketImpl& socket) { t_watched = socket.m_ssl ? nullptr : &socket; }
    ~HandshakeWatch() { t_watched = nullptr; }
    HandshakeWatch(const HandshakeWatch&) = delete;
    HandshakeWatch& operator=(const HandshakeWatch&) = delete;

    static KavroSecureStreamSocketImpl* watched() { return t_watched; }

private:
    static thread_local KavroSecureStreamSocketImpl* t_watched;
};

thread_local KavroSecureStreamSocketImpl* KavroSecureStreamSocketImpl::HandshakeWatch::t_watched = nullptr;

void KavroSecureStreamSocketImpl::prepareContext(const Poco::Net::Context::Ptr& context)
{
    SSL_CTX_set_info_callback(context->sslContext(), &KavroSecureStreamSocketImpl::noteState);
}

void KavroSecureStreamSocketImpl::noteState(const SSL* ssl, int where, int)
{
    if (where & SSL_CB_HANDSHAKE_DONE)
    {
        // Once the handshake is done, a peer that ends its side of the TCP
        // connection without a close_notify (a half-close while its answer
        // still comes) ends its requests, as it does on a plain connection:
        // the server still sends what it has, then its own close_notify.
        // Without this, the read that meets the end sends a decode_error
        // alert and the connection ends in no order. (A handshake that meets
        // the end still fails as before.)
        SSL_set_options(const_cast<SSL*>(ssl), SSL_OP_IGNORE_UNEXPECTED_EOF);
    }
    // The framework keeps the TLS state to itself; the state callback names
    // it when a handshake starts, on the thread that runs the handshake.
    KavroSecureStreamSocketImpl* const socket = HandshakeWatch::watched();
    if (!(where & SSL_CB_HANDSHAKE_START) || !socket || socket->m_ssl ||
        SSL_get_fd(ssl) != socket->m_accepted->sockfd())
        return;
    // The callback is handed the state as const; the socket owns it.
    socket->m_ssl = const_cast<SSL*>(ssl);
    SSL_set_read_ahead(socket->m_ssl, 1);
    TlsReadBudget::install(socket->m_ssl);
    SSL_set_msg_callback(socket->m_ssl, &KavroSecureStreamSocketImpl::noteRecord);
    SSL_set_msg_callback_arg(socket->m_ssl, socket);
}

KavroSecureStreamSocketImpl::KavroSecureStreamSocketImpl(Poco::Net::StreamSocketImpl* accepted,
                                                         Poco::Net::Context::Ptr context)
    : Poco::Net::SecureStreamSocketImpl(accepted, context), m_accepted(accepted)
{
    acceptSSL();
}

KavroSecureStreamSocketImpl::~KavroSecureStreamSocketImpl()
{
    // The TLS state may outlive this object within the framework's own end.
    if (m_ssl)
        SSL_set_msg_callback(m_ssl, nullptr);
    // Its last user (a lingering close) may have been on another thread.
    socketDeletionFollowsUse(this);
    // The accepted socket may be deleted on the framework's acceptor thread.
    socketUseEnded(m_accepted);
}

void KavroSecureStreamSocketImpl::setDescriptorBlocking(bool blocking)
{
    if (m_accepted->getBlocking() != blocking)
        m_accepted->setBlocking(blocking);
}

void KavroSecureStreamSocketImpl::handshakeWithin(const Poco::Timespan& limit)
{
    setDescriptorBlocking(false);
    const HandshakeWatch watch(*this);
    stepWithin(*m_accepted, limit, "TLS handshake not finished in time", [this] {
        const TlsErrorQueueGuard clean;
        const int rc = completeHandshake();
        // Short of success (errors throw), the handshake waits for more to read.
        return rc > 0 || rc == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_WRITE
                   ? rc
                   : static_cast<int>(Poco::Net::SecureStreamSocket::ERR_SSL_WANT_READ);
    });
}

int KavroSecureStreamSocketImpl::receiveDecrypted(void* buffer, int length, int flags)
{
    const TlsErrorQueueGuard clean;
    // Bytes of a record already decrypted come without a wait; they began
    // to arrive with their record.
    if (Poco::Net::SecureStreamSocketImpl::available() > 0)
        return Poco::Net::SecureStreamSocketImpl::receiveBytes(buffer, length, flags);
    const Poco::Timespan timeout = m_accepted->getReceiveTimeout();
    // On a socket its user made non-blocking, or without a time-out, the
    // framework's receive does what is asked.
    if (!getBlocking() || timeout <= 0)
    {
        setDescriptorBlocking(getBlocking());
        const int n = Poco::Net::SecureStreamSocketImpl::receiveBytes(buffer, length, flags);
        if (n > 0)
            m_receivedBegun = HeadDeadline::Clock::now();
        return n;
    }
    // The descriptor stays non-blocking afterwards: the next receive needs
    // it so, and a send that finds the queue full sets it blocking.
    setDescriptorBlocking(false);
    const HeadDeadline::Clock::time_point waitBegun = HeadDeadline::Clock::now();
    const auto time = std::chrono::microseconds(timeout.totalMicroseconds());
    // Bytes that came before the receive: their record began by now.
    if (rawBytesHeld())
        noteRecordBytes();
    // When the watch, if any, is looked at next.
    std::optional<HeadDeadline::Clock::time_point> look;
    for (;;)
    {
        const uint64_t endedBefore = recordsEnded();
        const int rc = [&] {
            const TlsReadBudget::Turn turn(m_ssl);
            return Poco::Net::SecureStreamSocketImpl::receiveBytes(buffer, length, flags);
        }();
        if (rc != Poco::Net::SecureStreamSocket::ERR_SSL_WANT_READ &&
            rc != Poco::Net::SecureStreamSocket::ERR_SSL_WANT_WRITE)
        {
            if (rc > 0)
                m_receivedBegun = m_recordBegun.value_or(HeadDeadline::Clock::now());
            m_recordBegun.reset();
            return rc;
        }
        // The TLS layer took every record there was, and none carried bytes
        // (a key update, an empty record): no record is in progress, and the
        // silence goes on from the start of the wait.
        if (rc == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_READ && m_ssl && !rawBytesHeld())
            m_recordBegun.reset();
        // Records ended without bytes, and part of another is held: that
        // one began by now.
        else if (recordsEnded() > endedBefore)
            m_recordBegun = HeadDeadline::Clock::now();
        // Silence may last the time-out from the start of the wait, a
        // record the time-out from its first byte, a head no longer than
        // its deadline.
        HeadDeadline::Clock::time_point deadline = m_recordBegun.value_or(waitBegun) + time;
        if (m_headDeadline)
            deadline = std::min(deadline, m_headDeadline->at());
        const HeadDeadline::Clock::time_point now = HeadDeadline::Clock::now();
        if (now >= deadline)
            throw Poco::TimeoutException("TLS record not received in time");
        if (m_watch && look && now >= *look && !m_watch->look())
            m_watch = nullptr;
        if (m_watch && (!look || now >= *look))
            look = now + m_watch->interval();
        const HeadDeadline::Clock::time_point until = m_watch ? std::min(deadline, *look) : deadline;
        const bool reading = rc == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_READ;
        const Poco::Timespan wait(std::chrono::ceil<std::chrono::microseconds>(until - now).count());
        // A wait that ends without bytes leads to the deadline above, or
        // to a look at the watch.
        if (m_accepted->poll(wait, reading ? Poco::Net::Socket::SELECT_READ : Poco::Net::Socket::SELECT_WRITE) &&
            reading)
            noteRecordBytes();
    }
}

bool KavroSecureStreamSocketImpl::rawBytesHeld()
{
    int queued = 0;
    return partHeld() || (::ioctl(m_accepted->sockfd(), FIONREAD, &queued) == 0 && queued > 0);
}

uint64_t KavroSecureStreamSocketImpl::recordsEnded() const
{
    return m_recordHeaders - (m_ssl && std::strcmp(SSL_rstate_string(m_ssl), "RB") == 0 ? 1 : 0);
}

void KavroSecureStreamSocketImpl::noteRecord(int written, int, int type, const void*, std::size_t, SSL*, void* socket)
{
    if (!written && type == SSL3_RT_HEADER)
        ++static_cast<KavroSecureStreamSocketImpl*>(socket)->m_recordHeaders;
}

bool KavroSecureStreamSocketImpl::partHeld() const
{
    // A record whose header the TLS layer has read, with none of its body
    // yet, is in progress too: the layer then reports nothing pending, and
    // only its state ("read body") tells.
    return m_ssl && (SSL_has_pending(m_ssl) || std::strcmp(SSL_rstate_string(m_ssl), "RB") == 0);
}

void KavroSecureStreamSocketImpl::noteRecordBytes()
{
    if (!m_recordBegun)
        m_recordBegun = HeadDeadline::Clock::now();
}

int KavroSecureStreamSocketImpl::handshakeStep()
{
    setDescriptorBlocking(false);
    const HandshakeWatch watch(*this);
    const TlsErrorQueueGuard clean;
    return completeHandshake();
}

int KavroSecureStreamSocketImpl::receiveBytes(void* buffer, int length, int flags)
{
    if (flags & MSG_PEEK)
        return peekBytes(buffer, length, flags & ~MSG_PEEK);
    if (!m_pushBack.empty())
        return m_pushBack.take(buffer, length);
    return receiveDecrypted(buffer, length, flags);
}

int KavroSecureStreamSocketImpl::peekBytes(void* buffer, int length, int flags)
{
    if (m_pushBack.empty())
    {
        const int n = m_pushBack.fill(std::max(length, kPeekBlock), [&](char* block, int size) {
            return receiveDecrypted(block, size, flags);
        });
        if (n <= 0)
            return n;
    }
    return m_pushBack.copy(buffer, length);
}

int KavroSecureStreamSocketImpl::peekMore(void* buffer, int length, int have)
{
    if (m_pushBack.size() <= static_cast<std::size_t>(std::max(have, 0)))
    {
        // One more receive (of one record, or what is left of one), kept
        // behind what was peeked before.
        const int n = m_pushBack.append(std::max(length, kPeekBlock), [&](char* block, int size) {
            return receiveDecrypted(block, size, 0);
        });
        if (n <= 0)
            return m_pushBack.copy(buffer, std::min(length, have));
    }
    return m_pushBack.copy(buffer, length);
}

int KavroSecureStreamSocketImpl::sendBytes(const void* buffer, int length, int flags)
{
    const TlsErrorQueueGuard clean;
    int sent = Poco::Net::SecureStreamSocketImpl::sendBytes(buffer, length, flags);
    // A receive left the descriptor non-blocking and the queue is full: a
    // blocking socket's send waits for room, so the same record is sent
    // again on the descriptor set blocking (the TLS layer asks for the same
    // buffer and length after "want write").
    if (sent == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_WRITE && getBlocking() && !m_accepted->getBlocking())
    {
        setDescriptorBlocking(true);
        sent = Poco::Net::SecureStreamSocketImpl::sendBytes(buffer, length, flags);
    }
    // On the wire each record of up to 16 KiB carries a header and a tag.
    m_sendQueue.sent(sent > 0 ? sent + (sent / kRecordSize + 1) * kRecordOverhead : 0);
    return sent;
}

int KavroSecureStreamSocketImpl::sendAvailable(const void* buffer, int length)
{
    const TlsErrorQueueGuard clean;
    // The framework's send on a non-blocking descriptor answers "want
    // write" instead of waiting; the socket stays blocking to its users.
    setDescriptorBlocking(false);
    const int sent = Poco::Net::SecureStreamSocketImpl::sendBytes(buffer, length, 0);
    m_sendQueue.sent(sent > 0 ? sent + (sent / kRecordSize + 1) * kRecordOverhead : 0);
    return sent;
}

int KavroSecureStreamSocketImpl::receiveArrived(int capacity)
{
    // Not blocking, so that a record that has only partly arrived leaves
    // the caller at once (the TLS layer keeps what it has read of it).
    setDescriptorBlocking(false);
    const TlsErrorQueueGuard clean;
    // Bytes there now: their record began by now, if not before (part of
    // it seen by an earlier call).
    if (rawBytesHeld())
        noteRecordBytes();
    const uint64_t endedBefore = recordsEnded();
    const int n = m_pushBack.fill(capacity, [this](char* block, int size) {
        const TlsReadBudget::Turn turn(m_ssl);
        return Poco::Net::SecureStreamSocketImpl::receiveBytes(block, size, 0);
    });
    m_endedWithoutBytes = n < 0 && recordsEnded() > endedBefore;
    if (n > 0)
        m_receivedBegun = m_recordBegun.value_or(HeadDeadline::Clock::now());
    // Bytes returned end the record; records taken without bytes (a key
    // update) and no part of one left in the TLS layer end it too (bytes
    // that reached the descriptor since are noted by the next call). Part
    // of another held behind records that ended began by now.
    if (n > 0 || !partHeld())
        m_recordBegun.reset();
    else if (m_endedWithoutBytes)
        m_recordBegun = HeadDeadline::Clock::now();
    // The TLS layer's "want read" and "want write" results: no whole record.
    return n < 0 ? -1 : n;
}

bool KavroSecureStreamSocketImpl::partlyArrived()
{
    // Without its TLS state the socket cannot tell: part of a record, as it
    // most likely is.
    if (!m_ssl)
        return true;
    // Part of a record read ahead waits in the TLS layer. Bytes that reached
    // the descriptor after the receive took what was there are no part yet:
    // the caller is woken for them and takes them as they come (a record
    // without request bytes among them begins nothing).
    return partHeld();
}

int KavroSecureStreamSocketImpl::available()
{
    int decrypted = Poco::Net::SecureStreamSocketImpl::available();
    // Records read ahead wait in the TLS layer, where the descriptor does
    // not show them; once they have ended the stream, the end is there for
    // the reader to take.
    if (decrypted <= 0 && m_ssl)
        decrypted = m_readAheadEnded ? 1 : SSL_has_pending(m_ssl) ? decryptReadAhead() : 0;
    return static_cast<int>(m_pushBack.size()) + decrypted;
}

int KavroSecureStreamSocketImpl::decryptReadAhead()
{
    // Only what is in memory: the rest of a record shows on the descriptor.
    setDescriptorBlocking(false);
    // The reader's own receive meets the same end or error and reports it.
    const TlsErrorQueueGuard clean;
    char first = 0;
    const int rc = [&] {
        const TlsReadBudget::Turn turn(m_ssl);
        return SSL_peek(m_ssl, &first, 1);
    }();
    if (rc > 0)
        return SSL_pending(m_ssl);
    const int error = SSL_get_error(m_ssl, rc);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
        return 0;
    m_readAheadEnded = true;
    return 1;
}

void KavroSecureStreamSocketImpl::releaseIdleMemory()
{
    // Refused by the TLS layer while part of a record is kept.
    if (m_ssl && m_pushBack.empty())
        SSL_free_buffers(m_ssl);
}

bool KavroSecureStreamSocketImpl::closeNotifyWithoutWait()
{
    if (!m_ssl)
        return true;
    setDescriptorBlocking(false);
    const TlsErrorQueueGuard clean;
    // A close_notify that did not fit stays with the TLS state, and the
    // next call sends it.
    const int rc = SSL_shutdown(m_ssl);
    return rc >= 0 || SSL_get_error(m_ssl, rc) != SSL_ERROR_WANT_WRITE;
}

void KavroSecureStreamSocketImpl::close()
{
    if (m_accepted->sockfd() >= 0 && resetArmed(m_accepted->sockfd()))
    {
        setDescriptorBlocking(false);
        if (m_ssl)
            SSL_set_shutdown(m_ssl, SSL_get_shutdown(m_ssl) | SSL_SENT_SHUTDOWN);
    }
    // Not used past here: the TLS state may end with the connection.
    if (m_ssl)
        SSL_set_msg_callback(m_ssl, nullptr);
    m_ssl = nullptr;
    const TlsErrorQueueGuard clean;
    Poco::Net::SecureStreamSocketImpl::close();
}

bool KavroSecureStreamSocketImpl::poll(const Poco::Timespan& timeout, int mode)
{
    // Part of a record the TLS layer has read ahead counts as the
    // descriptor's bytes did before it took them: a reader woken for it
    // waits for the rest within the record's time.
    if ((mode & Poco::Net::Socket::SELECT_READ) && (available() > 0 || (m_ssl && SSL_has_pending(m_ssl))))
        return true;
    return Poco::Net::SecureStreamSocketImpl::poll(timeout, mode);
}

Poco::Net::SocketAddress KavroSecureStreamSocketImpl::address()
{
    return m_accepted->address();
}

Poco::Net::SocketAddress KavroSecureStreamSocketImpl::peerAddress()
{
    return m_accepted->peerAddress();
}

KavroSecureStreamSocket KavroSecureStreamSocket::accept(const Poco::Net::StreamSocket& accepted,
                                                        Poco::Net::Context::Ptr context)
{
    KavroSecureStreamSocket secure = start(accepted, context);
    secure.tls().handshakeWithin(accepted.getReceiveTimeout());
    return secure;
}

KavroSecureStreamSocket KavroSecureStreamSocket::start(const Poco::Net::StreamSocket& accepted,
                                                       Poco::Net::Context::Ptr context)
{
    auto* plain = dynamic_cast<Poco::Net::StreamSocketImpl*>(accepted.impl());
    if (!plain)
        throw Poco::InvalidArgumentException("TLS needs an accepted stream socket");
    return KavroSecureStreamSocket(new KavroSecureStreamSocketImpl(plain, context));
}

KavroSecureStreamSocket::KavroSecureStreamSocket(KavroSecureStreamSocketImpl* impl)
    : Poco::Net::SecureStreamSocket(impl)
{
}
