#include "netext/KavroSecureStreamSocketImpl.h"

#include "netext/ThreadSanitizerSync.h"

#include <Poco/Exception.h>
#include <Poco/Net/Socket.h>
#include <Poco/Timestamp.h>

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace
{
// Bytes taken from the TLS layer by one peek: enough for one sniff of the
// protocol and one request line.
constexpr int kPeekBlock = 16384;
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
    const Poco::Timestamp start;
    // Non-blocking so that no single wait inside the TLS layer outlasts the
    // overall limit; each wait below is bounded by what is left of it.
    m_accepted->setBlocking(false);
    try
    {
        for (;;)
        {
            const int rc = completeHandshake();
            if (rc > 0)
                break;
            const Poco::Timespan left = limit - Poco::Timespan(start.elapsed());
            if (left <= 0)
                throw Poco::TimeoutException("TLS handshake not finished in time");
            const int mode = rc == Poco::Net::SecureStreamSocket::ERR_SSL_WANT_WRITE ? Poco::Net::Socket::SELECT_WRITE
                                                                                     : Poco::Net::Socket::SELECT_READ;
            if (!m_accepted->poll(left, mode))
                throw Poco::TimeoutException("TLS handshake not finished in time");
        }
    }
    catch (...)
    {
        m_accepted->setBlocking(true);
        throw;
    }
    m_accepted->setBlocking(true);
}

int KavroSecureStreamSocketImpl::receiveBytes(void* buffer, int length, int flags)
{
    if (flags & MSG_PEEK)
        return peekBytes(buffer, length, flags & ~MSG_PEEK);
    if (m_pushBackStart < m_pushBack.size())
    {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(length, 0)),
                                                             m_pushBack.size() - m_pushBackStart));
        std::memcpy(buffer, m_pushBack.data() + m_pushBackStart, static_cast<std::size_t>(n));
        m_pushBackStart += static_cast<std::size_t>(n);
        if (m_pushBackStart == m_pushBack.size())
        {
            std::string().swap(m_pushBack);
            m_pushBackStart = 0;
        }
        return n;
    }
    return Poco::Net::SecureStreamSocketImpl::receiveBytes(buffer, length, flags);
}

int KavroSecureStreamSocketImpl::peekBytes(void* buffer, int length, int flags)
{
    if (m_pushBackStart == m_pushBack.size())
    {
        m_pushBack.resize(static_cast<std::size_t>(std::max(length, kPeekBlock)));
        m_pushBackStart = 0;
        int n = 0;
        try
        {
            n = Poco::Net::SecureStreamSocketImpl::receiveBytes(&m_pushBack[0], static_cast<int>(m_pushBack.size()), flags);
        }
        catch (...)
        {
            m_pushBack.clear();
            throw;
        }
        // Keep only what arrived: an idle connection holds no spare block.
        m_pushBack.resize(static_cast<std::size_t>(std::max(n, 0)));
        m_pushBack.shrink_to_fit();
        if (n <= 0)
            return n;
    }
    const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(std::max(length, 0)),
                                                         m_pushBack.size() - m_pushBackStart));
    std::memcpy(buffer, m_pushBack.data() + m_pushBackStart, static_cast<std::size_t>(n));
    return n;
}

int KavroSecureStreamSocketImpl::available()
{
    return static_cast<int>(m_pushBack.size() - m_pushBackStart) + Poco::Net::SecureStreamSocketImpl::available();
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
    auto* plain = dynamic_cast<Poco::Net::StreamSocketImpl*>(accepted.impl());
    if (!plain)
        throw Poco::InvalidArgumentException("TLS needs an accepted stream socket");
    KavroSecureStreamSocket secure(new KavroSecureStreamSocketImpl(plain, context));
    static_cast<KavroSecureStreamSocketImpl*>(secure.impl())->handshakeWithin(accepted.getReceiveTimeout());
    return secure;
}

KavroSecureStreamSocket::KavroSecureStreamSocket(KavroSecureStreamSocketImpl* impl)
    : Poco::Net::SecureStreamSocket(impl)
{
}
