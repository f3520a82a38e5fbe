#pragma once

#include <Poco/Net/Context.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SecureStreamSocketImpl.h>
#include <Poco/Net/StreamSocket.h>

#include <string>

// The client side of an outbound TLS connection: the framework's TLS socket
// whose handshake, sends, receives and shutdown each start from an empty TLS
// error queue on the calling thread and leave none behind
// (TlsErrorQueueGuard), so that an outbound exchange neither fails on what
// another connection's failure left on its thread nor leaves its own failure
// to the next one.
class KavroClientSecureStreamSocketImpl : public Poco::Net::SecureStreamSocketImpl
{
public:
    // Client-side TLS over the connected socket; nothing is sent yet.
    KavroClientSecureStreamSocketImpl(Poco::Net::StreamSocketImpl* connected, Poco::Net::Context::Ptr context);

    // Runs the handshake on the blocking socket and checks the server's
    // certificate against the peer host name; throws when either fails.
    void handshake();

    int sendBytes(const void* buffer, int length, int flags = 0) override;
    int receiveBytes(void* buffer, int length, int flags = 0) override;
    void shutdown() override;
    void close() override;

protected:
    ~KavroClientSecureStreamSocketImpl() override = default;
};

// A handle on a KavroClientSecureStreamSocketImpl.
class KavroClientSecureStreamSocket : public Poco::Net::SecureStreamSocket
{
public:
    // TLS over the connected blocking socket, its handshake done and the
    // certificate checked against hostName (as SecureStreamSocket::attach).
    static KavroClientSecureStreamSocket attach(const Poco::Net::StreamSocket& connected, const std::string& hostName,
                                                Poco::Net::Context::Ptr context);

private:
    explicit KavroClientSecureStreamSocket(KavroClientSecureStreamSocketImpl* impl);
};
