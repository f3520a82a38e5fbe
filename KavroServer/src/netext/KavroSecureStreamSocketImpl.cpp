#include "netext/KavroSecureStreamSocketImpl.h"

#include "netext/ThreadSanitizerSync.h"

#include <Poco/Exception.h>
#include <Poco/Net/Socket.h>
#include <Poco/Timestamp.h>

#include <sys/socket.h>

#include <algorithm>
#include <functional>

namespace
{
// Bytes taken from the TLS layer by one peek: enough for one sniff of the
// protocol and one request line.
constexpr int kPeekBlock = 16384;

// Makes the accepted socket non-blocking for its lifetime, so that no wait
// inside the TLS layer outlasts a limit: the framework's own blocking read
// waits once in the read and once more in a poll, each up to the receive
// time-out, and a read that gets a byte now and then never ends at all.
class NonBlockingScope
{
public:
    explicit NonBlockingScope(Poco::Net::StreamSocketImpl& socket) : m_socket(socket) { m_socket.setBlocking(false); }
    ~NonBlockingScope()
    {
        try
        {
            m_socket.setBlocking(true);
        }
        catch (...)
        {
            // A socket that failed meanwhile is closed by its owner.
        }
    }
    NonBlockingScope(const NonBlockingScope&) = delete;
    NonBlockingScope& operator=(const NonBlockingScope&) = delete;

private:
    Poco::Net::StreamSocketImpl& m_socket;
};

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

KavroSecureStreamSocketImpl::KavroSecureStreamSocketImpl(Poco::Net::StreamSocketImpl* accepted,
                                                         Poco::Net::Context::Ptr context)
    : Poco::Net::SecureStreamSocketImpl(accepted, context), m_accepted(accepted)
{
    acceptSSL();
}

KavroSecureStreamSocketImpl::~KavroSecureStreamSocketImpl()
{
    // The accepted socket may be deleted on the framework's acceptor thread.
    socketUseEnded(m_accepted);
}

void KavroSecureStreamSocketImpl::handshakeWithin(const Poco::Timespan& limit)
{
    const NonBlockingScope nonBlocking(*m_accepted);
    stepWithin(*m_accepted, limit, "TLS handshake not finished in time", [this] {
        const int rc = completeHandshake();
        // Short of success (errors throw), the handshake waits for more to read.
        return rc > 0 || rc == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_WRITE
                   ? rc
                   : static_cast<int>(Poco::Net::SecureStreamSocket::ERR_SSL_WANT_READ);
    });
}

int KavroSecureStreamSocketImpl::receiveDecrypted(void* buffer, int length, int flags)
{
    // Bytes of a record already decrypted come without a wait.
    if (Poco::Net::SecureStreamSocketImpl::available() > 0)
        return Poco::Net::SecureStreamSocketImpl::receiveBytes(buffer, length, flags);
    const Poco::Timespan limit = m_accepted->getReceiveTimeout();
    // Without a time-out, or on a socket its user made non-blocking, the
    // framework's receive does what is asked.
    if (limit <= 0 || !getBlocking() || !m_accepted->getBlocking())
        return Poco::Net::SecureStreamSocketImpl::receiveBytes(buffer, length, flags);
    const NonBlockingScope nonBlocking(*m_accepted);
    return stepWithin(*m_accepted, limit, "TLS record not received in time", [this, buffer, length, flags] {
        return Poco::Net::SecureStreamSocketImpl::receiveBytes(buffer, length, flags);
    });
}

int KavroSecureStreamSocketImpl::handshakeStep()
{
    const NonBlockingScope nonBlocking(*m_accepted);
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

int KavroSecureStreamSocketImpl::sendBytes(const void* buffer, int length, int flags)
{
    const int sent = Poco::Net::SecureStreamSocketImpl::sendBytes(buffer, length, flags);
    // On the wire each record of up to 16 KiB carries a header and a tag.
    m_sendQueue.sent(sent > 0 ? sent + (sent / kRecordSize + 1) * kRecordOverhead : 0);
    return sent;
}

int KavroSecureStreamSocketImpl::receiveArrived(int capacity)
{
    // Not blocking, so that a record that has only partly arrived leaves
    // the caller at once (the TLS layer keeps what it has read of it).
    const NonBlockingScope nonBlocking(*m_accepted);
    const int n = m_pushBack.fill(capacity, [this](char* block, int size) {
        return Poco::Net::SecureStreamSocketImpl::receiveBytes(block, size, 0);
    });
    // The TLS layer's "want read" and "want write" results: no whole record.
    return n < 0 ? -1 : n;
}

int KavroSecureStreamSocketImpl::available()
{
    return static_cast<int>(m_pushBack.size()) + Poco::Net::SecureStreamSocketImpl::available();
}

bool KavroSecureStreamSocketImpl::poll(const Poco::Timespan& timeout, int mode)
{
    if ((mode & Poco::Net::Socket::SELECT_READ) && available() > 0)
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
