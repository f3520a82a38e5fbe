#pragma once

#include "netext/sockets/ArrivalSocketImpl.h"
#include "netext/sockets/HeadBoundSocketImpl.h"
#include "netext/sockets/PeekableSocketImpl.h"
#include "netext/sockets/PushBackBuffer.h"
#include "netext/sending/SendQueueBound.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SecureStreamSocketImpl.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// The server side of a TLS connection on a test port, over an accepted TCP
// socket whose first byte announced TLS. Beyond the framework's TLS socket it
//  - peeks at decrypted bytes without consuming them: they are kept in a
//    push-back buffer that every later receive drains first;
//  - counts the kept bytes and those the TLS library has decrypted but not
//    handed out in available() and in a poll for reading, so that a reader
//    waiting on the socket does not sleep while its next bytes sit in memory
//    (a poll also counts part of a record read ahead, as it would on the
//    descriptor);
//  - takes arrived records ahead of the reader without waiting and keeps a
//    bound of its send queue, for the keep-alive loop (ArrivalSocketImpl);
//  - completes the handshake within one overall time limit, so a client that
//    trickles its handshake cannot hold the connection longer than a silent
//    plain one;
//  - bounds each receive of a blocking socket by its receive time-out: it
//    waits that long for the first bytes of a record, and a record must be
//    whole within that time of its first byte. A peer silent so long, or
//    one that stops mid-record or sends a byte now and then, meets
//    Poco::TimeoutException, as a silent plain peer does after that time;
//    while a request head is read, the head's deadline ends the receive
//    too (HeadBoundSocketImpl), and a watch set on it is looked at as
//    the receive waits. Time the connection idled before a
//    record's first byte is not the record's, nor are records that carry
//    no bytes (a key update): the silence runs on across them;
//  - knows when the record whose bytes a receive returned began to arrive
//    (receivedBegunAt()): its bytes come out only once it is whole, which
//    may be long after its first byte, from which a head's time runs;
// Its descriptor is switched to non-blocking by the first step that must not
// wait and stays so (a switch costs two system calls, and a connection
// answered on an event loop would pay four per request): receives wait with
// poll, and a send that finds the queue full switches it back to blocking.
// What a user of the socket sees is the framework's blocking or non-blocking
// socket, as set on it.
// On a context made ready with prepareContext() it also reads records ahead
// (one receive per record rather than one for its header and one for the
// rest; records read ahead count as arrived), it frees the TLS layer's
// record buffers while the connection waits for a request, and it sees the
// part of a record the TLS layer holds (without that, a record is timed
// from the start of the receive's wait, its first byte unknown), and each
// of its non-blocking reads takes a bounded share of what waits
// (TlsReadBudget): records without bytes sent back to back cannot hold a
// read past the deadlines of the one who made it.
class KavroSecureStreamSocketImpl : public Poco::Net::SecureStreamSocketImpl,
                                    public PeekableSocketImpl,
                                    public ArrivalSocketImpl,
                                    public HeadBoundSocketImpl
{
public:
    // Server-side TLS over the accepted socket; nothing is read yet.
    KavroSecureStreamSocketImpl(Poco::Net::StreamSocketImpl* accepted, Poco::Net::Context::Ptr context);

    // Lets the sockets on a server context reach their TLS state (see above).
    // Call before the context serves its first connection.
    static void prepareContext(const Poco::Net::Context::Ptr& context);

    // Runs the handshake to its end or throws: Poco::TimeoutException when it
    // has not finished within limit, the framework's TLS exceptions when it
    // fails.
    void handshakeWithin(const Poco::Timespan& limit);
    // One step of the handshake without waiting: 1 when it is complete,
    // SecureStreamSocket::ERR_SSL_WANT_READ or ERR_SSL_WANT_WRITE while it
    // needs the peer's next flight or room to send; the framework's TLS
    // exceptions when it fails.
    int handshakeStep();

    int receiveBytes(void* buffer, int length, int flags = 0) override;
    int peekBytes(void* buffer, int length, int flags) override;
    int peekMore(void* buffer, int length, int have) override;
    int sendBytes(const void* buffer, int length, int flags = 0) override;
    // Writes what the kernel takes now of the bytes as TLS records, without
    // waiting: the count of plaintext bytes written, or
    // SecureStreamSocket::ERR_SSL_WANT_WRITE (the send queue is full) or
    // ERR_SSL_WANT_READ (the TLS layer needs the peer's bytes first). After
    // either, call again with the same bytes and length. The framework's TLS
    // exceptions report a failure.
    int sendAvailable(const void* buffer, int length);
    int available() override;
    bool poll(const Poco::Timespan& timeout, int mode) override;

    int receiveArrived(int capacity) override;
    bool partlyArrived() override;
    bool endedWithoutBytes() const override { return m_endedWithoutBytes; }
    std::string_view arrived() const override { return m_pushBack.view(); }
    bool sendQueueWithin(int limit) override { return m_sendQueue.within(limit, m_accepted->sockfd()); }
    void forgetSendQueue() override { m_sendQueue.forget(); }
    void releaseIdleMemory() override;
    // Writes the close_notify without waiting: true once it has gone to the
    // kernel (or cannot go at all), false while the send queue has no room
    // for it (call again when the socket takes bytes). Nothing more is
    // written on the connection afterwards.
    bool closeNotifyWithoutWait();
    // A socket set to be reset when it closes sends no close_notify: the
    // peer is told nothing ended in order, and the close does not wait for
    // room in a full send queue.
    void close() override;

    void boundReceives(const std::optional<HeadDeadline>& deadline) override { m_headDeadline = deadline; }
    std::optional<HeadDeadline::Clock::time_point> receivedBegunAt() const override { return m_receivedBegun; }
    void watchReceives(ReceiveWatch* watch) override { m_watch = watch; }

    Poco::Net::SocketAddress address() override;
    Poco::Net::SocketAddress peerAddress() override;

protected:
    ~KavroSecureStreamSocketImpl() override;

private:
    class HandshakeWatch;

    // The TLS layer's state callback: finds the TLS state of the socket
    // whose handshake runs on this thread.
    static void noteState(const SSL* ssl, int where, int value);
    // Decrypts a record that was read ahead, if it arrived whole: its bytes,
    // 0 without a whole record, 1 when the TLS layer reports the end of the
    // stream or an error (for the reader's next receive to meet; it stays so).
    int decryptReadAhead();
    // Sets the accepted descriptor's mode, unless it is in that mode already.
    void setDescriptorBlocking(bool blocking);
    // The framework's receive, bounded by the receive time-out (see above).
    int receiveDecrypted(void* buffer, int length, int flags);
    // Bytes of a record wait on the descriptor, or in the TLS layer (part of
    // a record's header, its whole header, part of its body).
    bool rawBytesHeld();
    // Part of a record waits in the TLS layer.
    bool partHeld() const;
    // Records the TLS layer has read whole (those whose header it read,
    // less the one whose body it still reads).
    uint64_t recordsEnded() const;
    // The TLS layer's message callback: counts the record headers it reads.
    static void noteRecord(int written, int version, int type, const void* bytes, std::size_t length, SSL* ssl,
                           void* socket);
    // Bytes arrived for the record in progress: it began now, unless it
    // had begun already. A receive that returns bytes ends the record; so
    // does one after which the TLS layer holds nothing (the records it took
    // carried no bytes: a key update, an empty record), and the bytes after
    // it begin a record of their own.
    void noteRecordBytes();

    // The accepted TCP socket; the framework's TLS layer holds a reference.
    Poco::Net::StreamSocketImpl* m_accepted;
    // The TLS state, known from the handshake on a prepared context.
    SSL* m_ssl = nullptr;
    // The records read ahead ended the stream or failed.
    bool m_readAheadEnded = false;
    // Record headers the TLS layer has read (noteRecord()).
    uint64_t m_recordHeaders = 0;
    // The last receiveArrived() took records that carried no bytes.
    bool m_endedWithoutBytes = false;
    PushBackBuffer m_pushBack;
    SendQueueBound m_sendQueue;
    std::optional<HeadDeadline> m_headDeadline;
    ReceiveWatch* m_watch = nullptr;
    // When bytes of the record in progress were first seen: once a receive
    // has found the first of them (see noteRecordBytes()), until one
    // returns bytes or leaves none held.
    std::optional<HeadDeadline::Clock::time_point> m_recordBegun;
    // When the record whose bytes the last receive that waited returned
    // began to arrive.
    std::optional<HeadDeadline::Clock::time_point> m_receivedBegun;
};

// A handle on a KavroSecureStreamSocketImpl.
class KavroSecureStreamSocket : public Poco::Net::SecureStreamSocket
{
public:
    // Starts server-side TLS on the accepted socket and completes the
    // handshake within the socket's receive time-out (see handshakeWithin).
    static KavroSecureStreamSocket accept(const Poco::Net::StreamSocket& accepted, Poco::Net::Context::Ptr context);
    // Server-side TLS on the accepted socket with the handshake still to do
    // (handshakeStep(), handshakeWithin()).
    static KavroSecureStreamSocket start(const Poco::Net::StreamSocket& accepted, Poco::Net::Context::Ptr context);

    KavroSecureStreamSocketImpl& tls() const { return *static_cast<KavroSecureStreamSocketImpl*>(impl()); }

private:
    explicit KavroSecureStreamSocket(KavroSecureStreamSocketImpl* impl);
};
