#pragma once

#include "admission/ConnectionCapacity.h"
#include "netext/tls/KavroSecureStreamSocketImpl.h"
#include "netext/loop/KeepAliveLoop.h"
#include "netext/deadlines/ReceiveLowWater.h"

#include <Poco/Net/StreamSocket.h>
#include <Poco/SharedPtr.h>
#include <Poco/Timestamp.h>

#include <boost/shared_ptr.hpp>

#include <chrono>
#include <optional>
#include <string>

class ConnectionWrapper;
class KavroServerConnectionFactory;

// A connection just accepted and admitted, waiting for its first bytes in
// the keep-alive loop instead of on a worker thread: a burst of connections
// then takes threads only as their clients begin to speak. When the first
// byte announces TLS, the handshake runs on the loop thread too, one step
// per flight the client sends. Its TLS state (tens of KiB) is made only
// once the client's first record (its hello) has arrived whole: until then
// the socket reports no bytes to the loop (its low-water mark is set to the
// record's length), so a client that sends a byte or two and stalls costs
// no more than a silent one. Plain first bytes that do not yet tell the
// protocol (the start of an HTTP method, see FirstBytes) are waited on in
// the same way, one byte more each time, within the receive time-out of
// the first of them. Once there is something to serve (a plain
// protocol's bytes, the end of the stream, a finished handshake) the
// factory builds the connection on a worker thread, which runs it as the
// listener would have, with the mark back at one byte (m_lowWater): the
// worker must be told of every later segment, however short. A plain
// connection whose first request has arrived whole gets its thread ahead of
// the connections still waiting for one, whose workers may first wait for
// their clients (a burst of half-sent requests): the newcomer's short
// request does not wait for the threads made for them. When nothing
// arrives within the first-bytes time, or the handshake has not finished
// within it, or the handshake fails, it ends as it would have on a thread
// (with the same log line).
class FreshConnection : public KeepAliveLoop::Connection
{
public:
    // Counts the connection for its address (KavroServerConnectionFactory::admit);
    // room: its room in the server's capacity, handed on with the connection
    // or given back once the socket is closed here.
    FreshConnection(Poco::SharedPtr<KavroServerConnectionFactory> factory, const Poco::Net::StreamSocket& socket,
                    int group, ConnectionCapacity::Claim room);
    // Not handed on (the loop stopped): the count of its address falls again.
    ~FreshConnection() override;

    FreshConnection(const FreshConnection&) = delete;
    FreshConnection& operator=(const FreshConnection&) = delete;

    int descriptor() const override { return m_descriptor; }
    int group() const override { return m_group; }
    KeepAliveLoop::Next onReadable() override;
    void resume() override;
    void onTimeout() override;

private:
    // The first step of a TLS connection: starts TLS when the first byte
    // announces it (and the server can speak it).
    KeepAliveLoop::Next sniff();
    // Plain first bytes: waits for more while they do not tell the protocol.
    KeepAliveLoop::Next plainBytes(const unsigned char* bytes, int peeked);
    // True when the first request has arrived whole (FirstBytes::requestWhole)
    // within the first kWholeRequestBytes: its worker answers at once.
    bool requestWhole() const;
    // True while the client's first record is not whole: the socket then
    // reports bytes only once it is (or when the stream ends).
    bool awaitHello(const unsigned char* header, int peeked);
    // True while fewer than wanted bytes have arrived and the peer may send
    // more: the socket then reports bytes only once they have (see above).
    // Otherwise (none wanted: 0) the socket reports every byte again.
    bool awaitBytes(int wanted);
    // The bytes of the first record by what was peeked of its header; 0 for
    // a record longer than any may be.
    static int helloRecordBytes(const unsigned char* header, int peeked);
    // One step of the handshake: Keep while it waits for the client.
    KeepAliveLoop::Next handshake();
    // Ends the connection here, logging cause as the factory does.
    void fail(const Poco::Exception& cause);

    // The first member: given back after TLS and the socket end with the
    // others, unless handed on.
    ConnectionCapacity::Claim m_room;
    Poco::SharedPtr<KavroServerConnectionFactory> m_factory;
    Poco::Net::StreamSocket m_socket;
    std::string m_ip;
    int m_descriptor;
    int m_group;
    static constexpr int kRecordHeaderBytes = 5;
    static constexpr int kMaxRecordLength = 16384;
    static constexpr int kWholeRequestBytes = 2048;

    bool m_handedOn = false;
    // The first byte announced TLS: the handshake's time runs.
    bool m_tls = false;
    Poco::Timestamp m_handshakeStarted;
    // When plain first bytes were first seen: the request's head must be
    // whole within the receive time-out of them, also on the worker.
    std::optional<std::chrono::steady_clock::time_point> m_firstBytesAt;
    std::optional<KavroSecureStreamSocket> m_secure;
    boost::shared_ptr<ConnectionWrapper> m_wrapper;
    // The socket's low-water mark for reading: the bytes awaited. Lowered
    // once they are there and whenever the connection is handed on; the
    // last member, so that on every other way out it is lowered while the
    // descriptor is still open (before TLS and the socket end).
    ReceiveLowWater m_lowWater;
};
