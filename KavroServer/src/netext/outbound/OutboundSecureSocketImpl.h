#pragma once

#include "netext/outbound/ExchangeDeadline.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/SecureStreamSocketImpl.h>
#include <Poco/Net/StreamSocketImpl.h>

#include <functional>
#include <memory>
#include <string>

// The client side of TLS for one outbound exchange, over a connected socket
// that stays non-blocking underneath: the handshake, every send and every
// receive repeat their TLS step and wait for the socket in between, each wait
// at most what the exchange's deadline leaves. So a peer that paces its
// bytes (a record a byte at a time) cannot stretch the exchange past its end,
// which a blocking TLS read, waiting anew for every piece of a record, would
// let it do. Once the exchange has ended, or was cancelled, a step throws
// (see ExchangeDeadline), and so does one that fails or finds the stream's
// end after a cancel, which shut the socket down. To its user it is the
// framework's blocking TLS socket.
class OutboundSecureSocketImpl : public Poco::Net::SecureStreamSocketImpl
{
public:
    // TLS to host over the connected, non-blocking socket; nothing is sent
    // before handshake().
    OutboundSecureSocketImpl(Poco::Net::StreamSocketImpl* connected, Poco::Net::Context::Ptr context,
                             const std::string& host, std::shared_ptr<const ExchangeDeadline> deadline);

    // Runs the handshake to its end and checks the peer's certificate for
    // the host, as the framework does; throws its exceptions on failure.
    void handshake();

    int sendBytes(const void* buffer, int length, int flags = 0) override;
    int receiveBytes(void* buffer, int length, int flags = 0) override;
    // Both send the TLS layer's close_notify; they start from an empty error
    // queue and leave none behind, as every step does.
    void shutdown() override;
    void close() override;

protected:
    ~OutboundSecureSocketImpl() override = default;

private:
    // Repeats the step while it wants to read or write; returns its first
    // other answer.
    int stepWithinDeadline(const std::function<int()>& step);

    Poco::Net::StreamSocketImpl* m_connected; // owned by the TLS layer
    std::shared_ptr<const ExchangeDeadline> m_deadline;
};
