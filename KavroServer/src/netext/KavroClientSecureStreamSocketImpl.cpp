/*
 * Wraps the framework's client TLS socket so that each handshake, send, receive, shutdown and
 * close runs inside a TlsErrorQueueGuard. It also builds the handle that attaches TLS to an
 * already connected socket. attach() hands the new implementation to the returned handle before
 * setting the peer host name and running the handshake, so any failure after that point leaves the
 * implementation to the handle.
 */
#include "netext/KavroClientSecureStreamSocketImpl.h"

#include "netext/TlsErrorQueueGuard.h"

#include <Poco/Exception.h>

KavroClientSecureStreamSocketImpl::KavroClientSecureStreamSocketImpl(Poco::Net::StreamSocketImpl* connected,
                                                                     Poco::Net::Context::Ptr context)
    : Poco::Net::SecureStreamSocketImpl(connected, context)
{
}

void KavroClientSecureStreamSocketImpl::handshake()
{
    // The guard lives until the call returns, so it covers whatever connectSSL leaves on this
    // thread's error queue.
    const TlsErrorQueueGuard clean;
    connectSSL();
}

int KavroClientSecureStreamSocketImpl::sendBytes(const void* buffer, int length, int flags)
{
    const TlsErrorQueueGuard clean;
    return Poco::Net::SecureStreamSocketImpl::sendBytes(buffer, length, flags);
}

int KavroClientSecureStreamSocketImpl::receiveBytes(void* buffer, int length, int flags)
{
    const TlsErrorQueueGuard clean;
    return Poco::Net::SecureStreamSocketImpl::receiveBytes(buffer, length, flags);
}

void KavroClientSecureStreamSocketImpl::shutdown()
{
    const TlsErrorQueueGuard clean;
    Poco::Net::SecureStreamSocketImpl::shutdown();
}

void KavroClientSecureStreamSocketImpl::close()
{
    const TlsErrorQueueGuard clean;
    Poco::Net::SecureStreamSocketImpl::close();
}

KavroClientSecureStreamSocket KavroClientSecureStreamSocket::attach(const Poco::Net::StreamSocket& connected,
                                                                    const std::string& hostName,
                                                                    Poco::Net::Context::Ptr context)
{
    auto* plain = dynamic_cast<Poco::Net::StreamSocketImpl*>(connected.impl());
    if (!plain)
        throw Poco::InvalidArgumentException("TLS needs a connected stream socket");
    // This raw pointer is not deleted here: the handle built on the next line takes it over.
    auto* impl = new KavroClientSecureStreamSocketImpl(plain, context);
    // The handle owns the socket from here, also when the handshake throws.
    KavroClientSecureStreamSocket secure(impl);
    impl->setPeerHostName(hostName);
    // If the handshake throws, the exception leaves attach and the local handle secure releases
    // the implementation as it goes out of scope.
    impl->handshake();
    return secure;
}

// The constructor is private, so outside code gets handles only through attach().
KavroClientSecureStreamSocket::KavroClientSecureStreamSocket(KavroClientSecureStreamSocketImpl* impl)
    : Poco::Net::SecureStreamSocket(impl)
{
}
