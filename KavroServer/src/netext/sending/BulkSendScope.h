#pragma once

#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <cstdint>

// While more than this many connections send a bulk body at the same time,
// each of them sends through a fixed send buffer (see sharedSendBufferSize).
constexpr int MANY_BULK_SENDERS = 128;
constexpr int SHARED_SEND_BUFFER = 131072;
// From this many senders on, each has SHARED_SEND_BUFFER.
constexpr int CROWDED_BULK_SENDERS = 1024;
// Up to this many connections sending bulk bodies at once, each writes its
// body on its own thread; beyond, plain connections leave their bodies to
// the keep-alive loop (see KavroHTTPServerResponse::deferBody).
constexpr int FEW_BULK_SENDERS = 8;

// The kernel's largest automatic send buffer (the third value of
// net.ipv4.tcp_wmem; 4 MiB by default), read once.
int autotunedSendBufferMax();

// The send buffer each connection that sends a bulk body may hold when
// activeSenders connections (itself included) are sending one: 0 (leave the
// kernel's automatic sizing alone) up to MANY_BULK_SENDERS, and whenever the
// share is at least autotunedMax, which automatic sizing never passes;
// beyond that SHARED_SEND_BUFFER times the square of CROWDED_BULK_SENDERS /
// activeSenders, in whole pages (4,048 KiB at 182 senders, 1,488 KiB at
// 300), never below SHARED_SEND_BUFFER. So the memory of all senders
// together halves as their number doubles: 128 MiB at 1,024 senders,
// 256 MiB at 512. Chosen from loopback measurements of what the sockets
// held: with 1,000 fast readers, buffers above 128 KiB halved the aggregate
// rate, while beside 400 slow or stalled senders, buffers below about
// 480 KiB halved what a few fast readers got (416 KiB: a third less than
// 836 KiB). With 400 senders each may hold 836 KiB.
int sharedSendBufferSize(int activeSenders, int autotunedMax = autotunedSendBufferMax());

// What to ask with SO_SNDBUF for a send buffer of size bytes: half, since
// the kernel doubles what it is asked (for its own bookkeeping). The kernel
// also clamps the request to net.core.wmem_max (208 KiB by default, so a
// socket then holds at most 416 KiB however large its share).
int sendBufferRequest(int size);

// Counts the connections that send a bulk body (a download) for as long as it
// lives. The kernel grows each connection's send buffer on its own up to
// several MiB; with a thousand downloads at once the first connections to grow
// hold the kernel's TCP memory and the others wait for it, some for seconds.
// With many senders the socket therefore gets a fixed, smaller send buffer,
// so that all of them share the memory evenly. Senders that started while there
// were few of them get the small buffer too, at their next write once the
// crowd has grown, and a body's buffer follows its share down whenever the
// crowd has grown (never grows back while the body lasts). Nothing
// else is shared: a sender is never held back for the
// others, and one whose peer takes nothing costs the others nothing (the
// keep-alive loop gives turns only to sockets that take bytes).
class BulkSendScope
{
public:
    explicit BulkSendScope(Poco::Net::StreamSocket& socket);
    ~BulkSendScope();

    // Called before each write of the body: gives the socket its share of
    // the send memory once there are many senders, and a smaller one once
    // that share has fallen (one atomic read otherwise).
    void share();

    BulkSendScope(const BulkSendScope&) = delete;
    BulkSendScope& operator=(const BulkSendScope&) = delete;

    // Bulk bodies being sent right now, in the whole process.
    static int active();

private:
    static std::atomic<int> s_active;
    Poco::Net::StreamSocket& m_socket;
    int m_size = 0; // the send buffer asked for; 0 while the kernel sizes it
};
