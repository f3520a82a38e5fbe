#pragma once

#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <cstdint>

// While more than this many connections send a bulk body at the same time,
// each of them sends through a fixed send buffer of SHARED_SEND_BUFFER bytes.
constexpr int MANY_BULK_SENDERS = 128;
constexpr int SHARED_SEND_BUFFER = 65536;
// Up to this many connections sending bulk bodies at once, each writes its
// body on its own thread; beyond, plain connections leave their bodies to
// the keep-alive loop (see KavroHTTPServerResponse::deferBody).
constexpr int FEW_BULK_SENDERS = 8;

// The send buffer a connection that starts a bulk body asks for when
// activeSenders connections (itself included) are sending one: 0 (leave the
// kernel's automatic sizing alone) up to MANY_BULK_SENDERS, SHARED_SEND_BUFFER
// beyond.
int sharedSendBufferSize(int activeSenders);

// How far a sender that wrote `sent` bytes is ahead of the fair share, which
// stood at shareAtStart when it began and at shareNow now.
int64_t leadOverFairShare(int64_t sent, int64_t shareAtStart, int64_t shareNow);

// Counts the connections that send a bulk body (a download) for as long as it
// lives. The kernel grows each connection's send buffer on its own up to
// several MiB; with a thousand downloads at once the first connections to grow
// hold the kernel's TCP memory and the others wait for it, some for seconds.
// With many senders the socket therefore gets a fixed, small send buffer, so
// that all of them share the memory (and the link) evenly. Senders that
// started while there were few of them get the small buffer too, at their
// next write once the crowd has grown. The size stays with the socket for the
// rest of the connection. Small buffers alone leave the sharing to the
// scheduler, which lets a few connections run far ahead; so the shared
// senders also write in slices and one that is well ahead of the fair share
// pauses briefly before its next slice.
class BulkSendScope
{
public:
    explicit BulkSendScope(Poco::Net::StreamSocket& socket);
    ~BulkSendScope();

    // Called before each write of the body: gives the socket the small send
    // buffer once there are many senders (one atomic read otherwise).
    void share();

    // True once the socket has the small send buffer: the body is then
    // written in slices, each after waitForShare().
    bool shared() const { return m_shared; }

    // Before a slice while shared: a sender that is more than LEAD_LIMIT
    // bytes ahead of the fair share waits (at most MAX_WAIT_MS per slice)
    // until the others caught up. The fair share grows by every slice any
    // sender writes divided by the number of senders.
    void waitForShare();

    // After a slice of n bytes was written.
    void wrote(int64_t n);

    // This sender's lead over the fair share, in bytes.
    int64_t lead() const;

    static constexpr int64_t SLICE = 262144;
    static constexpr int64_t LEAD_LIMIT = 4 * 1048576;
    static constexpr int MAX_WAIT_MS = 200;

    BulkSendScope(const BulkSendScope&) = delete;
    BulkSendScope& operator=(const BulkSendScope&) = delete;

    // Bulk bodies being sent right now, in the whole process.
    static int active();

private:
    static std::atomic<int> s_active;
    // The fair share of one sender since the process started, in bytes.
    static std::atomic<int64_t> s_share;
    Poco::Net::StreamSocket& m_socket;
    int64_t m_shareAtStart = 0;
    int64_t m_sent = 0;
    bool m_shared = false;
};
