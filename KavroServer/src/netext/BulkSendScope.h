#pragma once

#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <cstdint>

// While more than this many connections send a bulk body at the same time,
// each of them sends through a fixed send buffer: its share of
// SHARED_SEND_MEMORY, at least SHARED_SEND_BUFFER bytes.
constexpr int MANY_BULK_SENDERS = 128;
constexpr int SHARED_SEND_BUFFER = 65536;
constexpr int64_t SHARED_SEND_MEMORY = 128LL * 1048576;
// Up to this many connections sending bulk bodies at once, each writes its
// body on its own thread; beyond, plain connections leave their bodies to
// the keep-alive loop (see KavroHTTPServerResponse::deferBody).
constexpr int FEW_BULK_SENDERS = 8;

// The send buffer a connection that starts a bulk body asks for when
// activeSenders connections (itself included) are sending one: 0 (leave the
// kernel's automatic sizing alone) up to MANY_BULK_SENDERS, beyond that an
// even share of SHARED_SEND_MEMORY (whole pages), never below
// SHARED_SEND_BUFFER. A buffer much smaller than a fast reader takes between
// two turns of the keep-alive loop would hold that reader back: with 400
// senders each asks for 324 KiB (the kernel caps it at net.core.wmem_max),
// from 2,048 on each gets the 64 KiB floor.
int sharedSendBufferSize(int activeSenders);

// Counts the connections that send a bulk body (a download) for as long as it
// lives. The kernel grows each connection's send buffer on its own up to
// several MiB; with a thousand downloads at once the first connections to grow
// hold the kernel's TCP memory and the others wait for it, some for seconds.
// With many senders the socket therefore gets a fixed, smaller send buffer,
// so that all of them share the memory evenly. Senders that started while there
// were few of them get the small buffer too, at their next write once the
// crowd has grown. The size stays with the socket for the rest of the
// connection. Nothing else is shared: a sender is never held back for the
// others, and one whose peer takes nothing costs the others nothing (the
// keep-alive loop gives turns only to sockets that take bytes).
class BulkSendScope
{
public:
    explicit BulkSendScope(Poco::Net::StreamSocket& socket);
    ~BulkSendScope();

    // Called before each write of the body: gives the socket the small send
    // buffer once there are many senders (one atomic read otherwise).
    void share();

    // True once the socket has the small send buffer.
    bool shared() const { return m_shared; }

    BulkSendScope(const BulkSendScope&) = delete;
    BulkSendScope& operator=(const BulkSendScope&) = delete;

    // Bulk bodies being sent right now, in the whole process.
    static int active();

private:
    static std::atomic<int> s_active;
    Poco::Net::StreamSocket& m_socket;
    bool m_shared = false;
};
