#pragma once

#include "netext/sending/BulkSendScope.h"
#include "netext/loop/KeepAliveLoop.h"
#include "netext/loop/LingerBudget.h"
#include "netext/deadlines/SendDeadline.h"

#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

// The end of a connection the server ends while its last bytes still wait
// in the kernel's send queue, or while the peer may still send: the server
// has written everything it will, the peer has yet to take it. An ordinary
// close would leave those bytes to the kernel, which keeps offering them for
// minutes to a peer that stopped reading, past every limit of the
// connection; and the kernel answers whatever the peer sends after the close
// with a reset, which makes some peers drop the end of the answer they have
// not read yet. Instead the socket stays open on the keep-alive
// loop, shut for writing (the peer gets the end of the stream right after
// the last byte; over TLS the close_notify goes first, written as the
// socket takes it), until the peer has acknowledged everything.
//
// Meanwhile whatever the peer still sends (a command or request that raced
// the end, its close_notify) is read and dropped, so that the close does not
// turn into a reset for bytes left unread: once the peer has taken
// everything the socket closes as soon as the peer ends its side too, or
// has sent nothing more for QUIET. It is reset instead, dropping what is
// queued, once the send deadline of those bytes passes (the peer stopped
// reading), the connection's lifetime ends, or the peer sends more than
// MAX_DROPPED.
//
// Until its descriptor is closed the connection is still its client's: it
// holds what counts it against the server's limits (its claims: the
// address's count, passed in by the connection), and a share of the server's
// LingerBudget. While bytes of it are queued it counts among the bulk
// senders whose number sets every download's send buffer, and its own send
// buffer follows that share down as the crowd grows, as a download's does; a
// close with nothing queued, or whose client has taken everything, is no
// bulk sender. A full budget makes room by ending the closes whose clients
// take nothing (this one, too, once its client stalls: it then ends at its
// loop's next turn); a close the budget has no room for even so is reset at
// once when bytes are queued (an ordinary close would leave them to the
// kernel past every bound, which is what lingering is there to prevent), and
// closes as usual when none are.
class LingeringClose : public KeepAliveLoop::Connection
{
public:
    using Clock = std::chrono::steady_clock;

    // How long a peer that has taken everything may go on sending before
    // the socket closes all the same.
    static constexpr std::chrono::milliseconds QUIET{2000};
    // The most a peer that has taken everything may keep the close open
    // with bytes arriving now and then.
    static constexpr std::chrono::milliseconds LONGEST_AFTER_TAKEN{30000};
    // Bytes read and dropped at most: more ends the close with a reset.
    static constexpr int64_t MAX_DROPPED = 256 * 1024;

    struct Terms
    {
        // The send deadline of the queued bytes.
        SendDeadline deadline;
        // When the connection has lived its allowed time.
        Clock::time_point lifetimeEnd;
        // Its listening port.
        int port;
        // Called once, just before the descriptor closes (whoever might
        // still reach the descriptor lets go of it).
        std::function<void()> beforeClose;
    };

    // True when closing the socket now (it is not set to be reset) would
    // leave bytes queued for its peer, or would have the kernel reset the
    // connection for bytes the peer still sends (it has not ended its side).
    static bool worthWaiting(const Poco::Net::StreamSocket& socket);

    // Hands the socket to the loop to close as described above, with the
    // claims to release once its descriptor is closed. True when the loop
    // took it: claims is then moved from and the socket must not be used
    // any more. False when there is nothing to wait for, the loop refuses it
    // or the budget has no room; in the last case the socket is set to be
    // reset. The caller then closes the socket itself, as usual.
    static bool start(KeepAliveLoop& loop, Poco::Net::StreamSocket socket, Terms terms,
                      std::shared_ptr<void>& claims, LingerBudget& budget = LingerBudget::server());

    LingeringClose(Poco::Net::StreamSocket socket, Terms terms, std::shared_ptr<void> claims,
                   LingerBudget::Share share);
    // Closes the socket (reset when it is set so), then releases the claims.
    ~LingeringClose() override;

    LingeringClose(const LingeringClose&) = delete;
    LingeringClose& operator=(const LingeringClose&) = delete;

    // Park with KeepAliveLoop::parkSending() at this interval.
    std::chrono::milliseconds checkInterval() const;

    int descriptor() const override { return m_descriptor; }
    int group() const override { return m_terms.port; }
    // Never called: the loop gives a sender its turns with onWritable().
    KeepAliveLoop::Next onReadable() override { return KeepAliveLoop::Next::End; }
    // The socket changed (room freed, bytes or the peer's end arrived, an
    // error): finishes writing (close_notify, FIN), drops what arrived;
    // Drain while there is more to wait for, End once there is not.
    KeepAliveLoop::Next onWritable() override;
    // Every check interval: false once there is nothing left to wait for
    // (see onWritable()), or the deadline has passed.
    bool onCheck() override;
    void resume() override {}

    // Hands the socket back to its connection (the loop refused it): this
    // object then neither resets nor closes it, and the connection closes
    // it as usual.
    void handBack() { m_handedBack = true; }

private:
    // Tells the budget how much is still queued, and follows the bulk
    // senders' share while some is; false once the budget has ended the
    // close to make room.
    bool account(Clock::time_point now);
    // The close_notify (over TLS) and the FIN; false while the socket has no
    // room for the close_notify yet.
    bool finishWriting();
    // Reads and drops what has arrived; false once the peer has sent more
    // than MAX_DROPPED (the socket is then set to be reset).
    bool dropArrived(Clock::time_point now);
    // True when there is nothing left to wait for: the connection is closed
    // in the kernel, the lifetime ended, or the peer took everything and
    // then ended its side, went quiet or had its time.
    bool over(Clock::time_point now);

    Poco::Net::StreamSocket m_socket;
    const int m_descriptor;
    Terms m_terms;
    // While bytes are queued and the client has not taken them all.
    std::optional<BulkSendScope> m_bulk;
    // Given back before the descriptor closes (the budget may end the
    // close through it until then).
    std::optional<LingerBudget::Share> m_share;
    std::shared_ptr<void> m_claims;
    bool m_writingShut = false;
    bool m_peerEnded = false;
    bool m_handedBack = false;
    int64_t m_dropped = 0;
    int64_t m_queued = 0; // the fewest bytes seen queued
    Clock::time_point m_lastArrival{};
    std::optional<Clock::time_point> m_takenAt;
};
