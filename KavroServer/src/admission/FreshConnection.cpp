#include "admission/FreshConnection.h"

#include "admission/ConnectionWrapper.h"
#include "admission/KavroServerConnectionFactory.h"
#include "netext/sniffing/FirstBytes.h"
#include "netext/shared/SocketEnd.h"
#include "netext/shared/ToErrorHandler.h"

#include <Poco/Exception.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/TCPServerConnection.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <utility>

#include <sys/ioctl.h>
#include <sys/socket.h>

namespace
{
const char* const HANDSHAKE_LATE = "TLS handshake not finished in time";
}

FreshConnection::FreshConnection(Poco::SharedPtr<KavroServerConnectionFactory> factory,
                                 const Poco::Net::StreamSocket& socket, int group, ConnectionCapacity::Claim room)
    : m_room(std::move(room))
    , m_factory(std::move(factory))
    , m_socket(socket)
    , m_ip(m_factory->admit(m_socket))
    , m_descriptor(m_socket.impl()->sockfd())
    , m_group(group)
    , m_lowWater(m_descriptor)
{
}

FreshConnection::~FreshConnection()
{
    if (m_handedOn)
        return;
    // Out of the tracker before TLS ends, as in fail(): ending TLS closes the
    // descriptor, whose number the tracker must then never shut down.
    if (m_wrapper)
        m_wrapper->unregister();
    m_lowWater.lower(); // while the descriptor is open: ending TLS closes it
    m_secure.reset();   // TLS ends before the socket does
    toErrorHandler([this] { m_factory->endAdmitted(m_socket, m_ip, nullptr); });
}

KeepAliveLoop::Next FreshConnection::onReadable()
{
    try
    {
        return m_secure ? handshake() : sniff();
    }
    catch (const Poco::Exception& e)
    {
        fail(e);
        return KeepAliveLoop::Next::End;
    }
}

KeepAliveLoop::Next FreshConnection::sniff()
{
    static_assert(FirstBytes::LONGEST >= kRecordHeaderBytes, "a record header fits");
    unsigned char header[FirstBytes::LONGEST] = {};
    const ssize_t peeked = ::recv(m_descriptor, header, sizeof(header), MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return KeepAliveLoop::Next::Keep;
    // The end of the stream or an error: the factory tells them apart.
    if (peeked < 1)
        return KeepAliveLoop::Next::Resume;
    if (header[0] != KavroServerConnectionFactory::kTlsHandshake)
        return plainBytes(header, static_cast<int>(peeked));
    // The handshake has the whole time-out from its first byte, as on a thread.
    const bool begun = !m_tls;
    if (begun)
    {
        m_tls = true;
        m_handshakeStarted.update();
    }
    if (awaitHello(header, static_cast<int>(peeked)))
        return begun ? KeepAliveLoop::Next::Renew : KeepAliveLoop::Next::Await;
    const KeepAliveLoop::Next waiting = begun ? KeepAliveLoop::Next::Renew : KeepAliveLoop::Next::Keep;
    // TLS state costs tens of microseconds to make: after the others.
    if (KeepAliveLoop::turnSpent())
        return waiting;
    {
        const KeepAliveLoop::CostlyWork costly;
        m_secure = m_factory->startTls(m_socket, m_wrapper);
    }
    if (!m_secure)
        return KeepAliveLoop::Next::Resume; // turned away on the worker
    const KeepAliveLoop::Next next = handshake();
    return next == KeepAliveLoop::Next::Keep ? waiting : next;
}

KeepAliveLoop::Next FreshConnection::plainBytes(const unsigned char* bytes, int peeked)
{
    // The head's time runs from its first byte, on the loop as on the worker.
    const bool begun = !m_firstBytesAt;
    if (begun)
        m_firstBytesAt = std::chrono::steady_clock::now();
    const std::string_view seen(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(peeked));
    // Waited on here only while they may still become a line: once a
    // method and its blank are there it is an HTTP head (a WebSocket
    // upgrade's too), read on the worker, which waits for the rest within
    // the head's time and answers 408 when it is not whole by then.
    const bool mayBeLine = FirstBytes::atEnd(seen) == FirstBytes::Protocol::Line;
    const bool undecided = mayBeLine && FirstBytes::classify(seen) == FirstBytes::Protocol::Undecided;
    if (awaitBytes(undecided ? peeked + 1 : 0))
        return begun ? KeepAliveLoop::Next::Renew : KeepAliveLoop::Next::Await;
    // Decided, or no more will come: the worker serves what there is; ahead
    // of the connections waiting for a thread when it can answer at once.
    return requestWhole() ? KeepAliveLoop::Next::ResumeAhead : KeepAliveLoop::Next::Resume;
}

bool FreshConnection::requestWhole() const
{
    // A short request arrives in one segment; a longer one is served in turn.
    char bytes[kWholeRequestBytes];
    const ssize_t peeked = ::recv(m_descriptor, bytes, sizeof(bytes), MSG_PEEK | MSG_DONTWAIT);
    return peeked > 0 && FirstBytes::requestWhole(std::string_view(bytes, static_cast<std::size_t>(peeked)));
}

bool FreshConnection::awaitHello(const unsigned char* header, int peeked)
{
    // Not for a record longer than any may be (none wanted): the TLS layer
    // refuses it at once.
    return awaitBytes(helloRecordBytes(header, peeked));
}

bool FreshConnection::awaitBytes(int wanted)
{
    int queued = 0;
    // Woken again before the bytes are there: the peer has closed, or the
    // kernel reports fewer bytes than the mark because TCP memory is short
    // (it does so while the shortage lasts); in that case the wait goes on.
    if (wanted > 1 && ::ioctl(m_descriptor, FIONREAD, &queued) == 0 && queued < wanted &&
        (wanted > m_lowWater.bytes() ? m_lowWater.raise(wanted) : !peerClosed(m_descriptor)))
        return true;
    // The bytes are there, none are wanted, or the wait for them ended
    // otherwise (the peer closed): the reader takes what there is. The TLS
    // layer's receives, and a worker's, need every byte reported.
    m_lowWater.lower();
    return false;
}

int FreshConnection::helloRecordBytes(const unsigned char* header, int peeked)
{
    if (peeked < kRecordHeaderBytes)
        return kRecordHeaderBytes;
    const int length = header[3] << 8 | header[4];
    // Longer than any record may be: the TLS layer refuses it at once.
    return length > kMaxRecordLength ? 0 : kRecordHeaderBytes + length;
}

KeepAliveLoop::Next FreshConnection::handshake()
{
    // A step may cost a signature (about a millisecond): after the others.
    if (KeepAliveLoop::turnSpent())
        return KeepAliveLoop::Next::Keep;
    // Resumed once done, or when the handshake must wait for room to send.
    int step = 0;
    {
        const KeepAliveLoop::CostlyWork costly;
        step = m_secure->tls().handshakeStep();
    }
    if (step == 0)
        throw Poco::Net::SSLConnectionUnexpectedlyClosedException();
    if (step != Poco::Net::SecureStreamSocket::ERR_SSL_WANT_READ)
        return KeepAliveLoop::Next::Resume;
    // The client's next flight may be long in coming: the record buffers
    // are made again when it comes.
    m_secure->tls().releaseIdleMemory();
    return KeepAliveLoop::Next::Keep;
}

void FreshConnection::resume()
{
    m_handedOn = true;
    // However admission ended, whoever serves the connection now is told of
    // every byte: a later segment shorter than the mark would otherwise
    // wait for the receive time-out.
    m_lowWater.lower();
    // As the listener's dispatcher runs a connection: what run() throws goes
    // to the error handler, and the connection ends when it returns.
    std::unique_ptr<Poco::Net::TCPServerConnection> connection;
    if (m_secure)
    {
        const Poco::Timespan limit(KavroServerConnectionFactory::kSocketTimeoutSeconds, 0);
        const Poco::Timespan left = limit - Poco::Timespan(m_handshakeStarted.elapsed());
        connection.reset(m_factory->createAdmittedTls(m_socket, m_secure, m_ip, std::move(m_room), m_wrapper,
                                                      left > Poco::Timespan(0) ? left : Poco::Timespan(0)));
    }
    else
    {
        connection.reset(m_factory->createAdmitted(m_socket, m_ip, std::move(m_room), m_firstBytesAt));
    }
    toErrorHandler([&] { connection->run(); });
}

void FreshConnection::onTimeout()
{
    if (m_tls)
        fail(Poco::TimeoutException(HANDSHAKE_LATE));
    else
        fail(Poco::TimeoutException());
}

void FreshConnection::fail(const Poco::Exception& cause)
{
    m_handedOn = true;
    if (m_wrapper)
        m_wrapper->unregister();
    // TLS and the socket end with this object (TLS first, by the order of
    // the members), once the loop has stopped watching the descriptor:
    // ending TLS closes the descriptor.
    m_factory->endAdmitted(m_socket, m_ip, &cause);
}
