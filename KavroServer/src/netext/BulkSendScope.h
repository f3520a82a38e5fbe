#pragma once

#include <Poco/Net/StreamSocket.h>

#include <atomic>

// While more than this many connections send a bulk body at the same time,
// each of them sends through a fixed send buffer of SHARED_SEND_BUFFER bytes.
constexpr int MANY_BULK_SENDERS = 128;
constexpr int SHARED_SEND_BUFFER = 65536;

// The send buffer a connection that starts a bulk body asks for when
// activeSenders connections (itself included) are sending one: 0 (leave the
// kernel's automatic sizing alone) up to MANY_BULK_SENDERS, SHARED_SEND_BUFFER
// beyond.
int sharedSendBufferSize(int activeSenders);

// Counts the connections that send a bulk body (a download) for as long as it
// lives. The kernel grows each connection's send buffer on its own up to
// several MiB; with a thousand downloads at once the first connections to grow
// hold the kernel's TCP memory and the others wait for it, some for seconds.
// With many senders the socket therefore gets a fixed, small send buffer, so
// that all of them share the memory (and the link) evenly. The size stays
// with the socket for the rest of the connection.
class BulkSendScope
{
public:
    explicit BulkSendScope(Poco::Net::StreamSocket& socket);
    ~BulkSendScope();

    BulkSendScope(const BulkSendScope&) = delete;
    BulkSendScope& operator=(const BulkSendScope&) = delete;

    // Bulk bodies being sent right now, in the whole process.
    static int active();

private:
    static std::atomic<int> s_active;
};
