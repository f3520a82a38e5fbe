#pragma once

#include "netext/sockets/ArrivalSocketImpl.h"
#include "netext/sockets/HeadBoundSocketImpl.h"
#include "netext/sockets/PushBackBuffer.h"
#include "netext/sending/SendQueueBound.h"

#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocketImpl.h>

#include <optional>
#include <string_view>

// An accepted TCP connection that knows both of its addresses. They cannot
// change while the connection lives, so asking for them again (the HTTP layer
// does, for every request on a keep-alive connection) costs no system call.
//
// For a connection served from an event loop it also takes arrived bytes
// ahead of its reader (receiveArrived(): one receive, no peek; every later
// receive drains them first), and it knows a bound of what its own sends may
// have left in the kernel's send queue, so that the queue is asked for only
// when that bound is too high to tell.
//
// While a request head is read, its receives end by the head's deadline
// (HeadBoundSocketImpl): each sets the receive time-out to what is left,
// and the time-out is set back once the head has been read.
class KnownAddressSocketImpl : public Poco::Net::StreamSocketImpl,
                               public ArrivalSocketImpl,
                               public HeadBoundSocketImpl
{
public:
    // Takes ownership of sockfd. The local address is read once, here.
    KnownAddressSocketImpl(poco_socket_t sockfd, const Poco::Net::SocketAddress& peer);

    Poco::Net::SocketAddress address() override;
    Poco::Net::SocketAddress peerAddress() override;

    int receiveBytes(void* buffer, int length, int flags = 0) override;
    int sendBytes(const void* buffer, int length, int flags = 0) override;
    bool poll(const Poco::Timespan& timeout, int mode) override;

    int receiveArrived(int capacity) override;
    // What arrives is taken whole.
    bool partlyArrived() override { return false; }
    std::string_view arrived() const override { return m_pushBack.view(); }
    bool sendQueueWithin(int limit) override { return m_sendQueue.within(limit, sockfd()); }
    void forgetSendQueue() override { m_sendQueue.forget(); }
    // Holds nothing beyond the bytes taken ahead of the reader.
    void releaseIdleMemory() override {}

    void boundReceives(const std::optional<HeadDeadline>& deadline) override;
    void watchReceives(ReceiveWatch* watch) override { m_watch = watch; }

protected:
    ~KnownAddressSocketImpl() override;

private:
    // One receive that does not wait: the count, 0 when the peer has
    // closed, -1 when nothing has arrived; errors raise the framework's
    // exceptions.
    int receiveWithoutWait(void* buffer, int length, int flags);
    // With a watch: waits until bytes (or the end of the stream) arrive,
    // looking at the watch every interval, for as long as the receive may
    // wait (Poco::TimeoutException once that has passed); returns at once
    // when the watch has nothing more to watch.
    void awaitWatched();

    const Poco::Net::SocketAddress m_local;
    const Poco::Net::SocketAddress m_peer;
    PushBackBuffer m_pushBack;
    SendQueueBound m_sendQueue;
    std::optional<HeadDeadline> m_headDeadline;
    // The receive time-out a receive within a head's deadline changed.
    std::optional<Poco::Timespan> m_unboundTimeout;
    ReceiveWatch* m_watch = nullptr;
};
