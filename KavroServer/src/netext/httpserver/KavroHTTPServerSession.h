#pragma once

#include "netext/deadlines/SendDeadline.h"
#include "netext/framing/HttpFraming.h"

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

class KavroHTTPHeaderInputStream;
class KavroHTTPResponseStream;
class PendingBody;

// The framework's server-side HTTP session with its buffered raw operations
// made reachable: the request and response classes of this directory read
// request-body bytes and write response-body bytes through it without any
// body stream in between.
class KavroHTTPServerSession : public Poco::Net::HTTPServerSession
{
public:
    KavroHTTPServerSession(const Poco::Net::StreamSocket& socket, Poco::Net::HTTPServerParams::Ptr params);
    ~KavroHTTPServerSession() override;

    // Bytes already received and not yet consumed (those that arrived together
    // with a request header, or after it).
    int bufferedBytes() const { return buffered(); }

    // While bytes are buffered returns at most length of them; otherwise does
    // one receive on the socket. 0 means the peer closed. Network errors raise
    // the framework's exception, which the session also records.
    int readRaw(char* buffer, int64_t length);

    // Next byte (refilling the session's buffer with one receive when it is
    // empty), or -1 when the peer closed. Bytes received beyond the one taken
    // stay buffered for the next request of the connection.
    int readByte();

    // readByte() for the header stream: the next byte (0..255), or EOF when
    // the peer closed. (The framework's get() hands out a byte of 0xFF as
    // EOF, which would end a header in the middle of a line.)
    int nextByte() { return readByte(); }

    // The connection's request-header stream and response stream, made on
    // first use and kept for all requests of the connection.
    KavroHTTPHeaderInputStream& headerStream();
    KavroHTTPResponseStream& responseStream();

    // The connection's two addresses, asked of the socket on the first
    // request and kept for the others (they do not change).
    const Poco::Net::SocketAddress& connectionClientAddress();
    const Poco::Net::SocketAddress& connectionServerAddress();

    // One socket send of the given bytes; returns the count the socket accepted.
    int writeRaw(const char* buffer, int64_t length);
    // writeRaw() until all the bytes are written or a send takes none;
    // returns the count written.
    int64_t writeRawAll(const char* buffer, int64_t length);
    // All the given bytes, the peer's taking them bounded by the deadline
    // (see SendDeadline): TimeoutException once it has passed, whether a send
    // waits for it or the bytes trickle out. Returns the count written.
    int writeRawWithin(const char* buffer, int64_t length, SendDeadline& deadline);
    // The session's write for a response head (not counted as raw bytes).
    int writeHead(const char* buffer, int64_t length) { return write(buffer, static_cast<std::streamsize>(length)); }

    // hasMoreRequests() with the wait for the next request done by one poll(2)
    // that fills the session's buffer: the framework's own wait creates and
    // closes an epoll instance for every request of a keep-alive connection.
    // Inside TLS it takes the records that arrive and waits on past those
    // that carry no request bytes (a key update), its idle time running.
    // The arrival of the request's first bytes is noted (noteRequestBegun()).
    bool waitForRequest();

    // When the next request's head began: noted by whoever saw its first
    // bytes arrive (the first bytes' sniff, the keep-alive loop, this
    // session's own wait); the first note for a head stays. A record that
    // carries no request bytes is no such note.
    void noteRequestBegun(std::chrono::steady_clock::time_point at);
    // The head's read starts: when the head began (now, when nobody saw
    // its first bytes arrive). The note is gone afterwards.
    std::chrono::steady_clock::time_point takeRequestBegun();

    // True when the session waits for its next request with nothing of it
    // received (over TLS: nothing decrypted either), on a kept-alive
    // connection: it may wait without its thread.
    bool idle();

    // waitForRequest() for a next request whose bytes are known to have
    // arrived: takes them into the buffer without a wait.
    bool takeArrived();

    // The empty lines before the next request line (see
    // EMPTY_LINES_BEFORE_REQUEST): those still allowed, one more taken
    // (false when none is left), and the count begun again once a request
    // line begins.
    int emptyLinesLeft() const { return EMPTY_LINES_BEFORE_REQUEST - m_emptyLines; }
    bool takeEmptyLine();
    void requestLineBegun() { m_emptyLines = 0; }
    // Drops the whole empty lines buffered ahead of the next request line,
    // as many as are allowed, without a receive. A CR among them that is
    // not followed by LF is dropped too, and the next head is then read as
    // one that begins with it (takeStrayCr()).
    void dropEmptyLines();
    // True once, after dropEmptyLines() dropped such a CR.
    bool takeStrayCr();

    // Drops every buffered byte (those of a head read without the session).
    void discardBuffered();
    // Bytes read and written by the raw operations since the last call (the
    // bodies of transfers; heads and short answers count little).
    int64_t takeRawBytes();
    // The same count, left as it is.
    int64_t rawBytes() const { return m_rawBytes; }

    // True when bytes (or the end of the stream) arrive within the time,
    // without taking them.
    bool readableWithin(std::chrono::milliseconds time);

    // Whether an answer's body may be left to the one who serves the
    // connection, to be sent without a thread (see PendingBody): set by the
    // connection for each request it serves.
    void allowPendingBody(bool allow) { m_pendingBodyAllowed = allow; }
    bool pendingBodyAllowed() const { return m_pendingBodyAllowed; }
    // The body an answer left to be sent (nullptr when none is).
    PendingBody* pendingBody() const { return m_pendingBody.get(); }
    void setPendingBody(std::unique_ptr<PendingBody> body);
    // Ends the pending body, sent or not (its end is reported then).
    void dropPendingBody();

    // The send deadline of the body of the last answer, for its last bytes
    // while they wait in the kernel: noted as the body's writes end, and
    // forgotten when the next request begins (by then the peer has taken
    // it, and the deadline no longer tells how it reads).
    void noteBodyDeadline(const SendDeadline& deadline) { m_bodyDeadline = deadline; }
    void forgetBodyDeadline() { m_bodyDeadline.reset(); }
    const std::optional<SendDeadline>& bodyDeadline() const { return m_bodyDeadline; }

private:
    // Inside TLS: true when bytes of the next request arrive within the
    // time (part of a record counts), false when they do not or the peer
    // closes. Whole records are taken ahead of the reader; records that
    // carry no bytes are waited past.
    bool recordArrivedWithin(std::chrono::milliseconds time);

    std::chrono::milliseconds m_keepAliveTimeout;
    bool m_first = true;
    std::optional<std::chrono::steady_clock::time_point> m_requestBegun;
    std::unique_ptr<KavroHTTPHeaderInputStream> m_headerStream;
    std::unique_ptr<KavroHTTPResponseStream> m_responseStream;
    std::optional<Poco::Net::SocketAddress> m_clientAddress;
    std::optional<Poco::Net::SocketAddress> m_serverAddress;
    int64_t m_rawBytes = 0;
    bool m_pendingBodyAllowed = false;
    std::unique_ptr<PendingBody> m_pendingBody;
    std::optional<SendDeadline> m_bodyDeadline;
    int m_emptyLines = 0;
    bool m_strayCr = false;
};
