#pragma once

#include "admission/IpStatsSession.h"
#include "netext/sniffing/FirstBytes.h"
#include "netext/loop/KeepAliveLoop.h"
#include "netext/deadlines/RecentBody.h"

#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/SharedPtr.h>

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class ConnectionWrapper;
class KavroDialogSocket;
class KavroHTTPServerConnection;
class KavroServer;

namespace Kavro
{
class CommandEncryptor;
}

// One accepted TCP connection of a test port. run() looks at the first bytes
// without consuming them and serves the protocol the client speaks: HTTP
// (WebSocket upgrades included), the cross-domain policy request, or the line
// protocol - one text command per line, each answered by one reply, plain,
// rotated or encrypted as the client's first line decides.
//
// A kept-alive HTTP connection owned by a shared pointer waits for its next
// request in the server's keep-alive loop rather than on its thread; it is
// served there (short requests) or on a worker thread again (resume()).
//
// A connection ends in one explicit step (end()) when its last owner lets go
// of it (the listener's thread, the loop, a worker), before anything of it
// is destroyed: its socket closes there, or goes on to a lingering close
// with everything that counts it against its client's limits.
class KavroServerConnection : public Poco::Net::TCPServerConnection,
                              public KeepAliveLoop::Connection,
                              public std::enable_shared_from_this<KavroServerConnection>
{
public:
    // Upload bytes discarded in one step at most.
    static constexpr int64_t g_receiveBufferSize = 65535;
    static const char* const ADMIN_PASSWORD_KEY;

    // A connection over the socket (plain, or a SecureStreamSocket), counted
    // for its client address until it ends; wrapper: its registration with
    // the lifetime cap; room: its room in the server's capacity, held with
    // the address's count until the socket is closed.
    template <typename Socket>
    static std::shared_ptr<KavroServerConnection> make(KavroServer& server, const Socket& socket,
                                                       const std::string& clientAddress, unsigned short port,
                                                       boost::shared_ptr<ConnectionWrapper> wrapper,
                                                       ConnectionCapacity::Claim room = {})
    {
        return std::shared_ptr<KavroServerConnection>(
            new KavroServerConnection(server, socket, clientAddress, port, std::move(wrapper), std::move(room)),
            Ending());
    }
    ~KavroServerConnection() override;

    void run() override;

    // The connection's first bytes arrived at (seen by whoever waited for
    // them): its first request must be whole within the receive time-out of
    // them. Without it, the time its first bytes are found is taken.
    void firstBytesArrivedAt(std::chrono::steady_clock::time_point at) { m_firstBytesAt = at; }

    // KeepAliveLoop::Connection
    int descriptor() const override;
    int group() const override { return m_port; }
    KeepAliveLoop::Next onReadable() override;
    KeepAliveLoop::Next onWritable() override;
    // While a body goes out from the loop: false once its deadline passed.
    bool onCheck() override;
    // The loop ends the connection (its send time-out or idle time has
    // passed): a body not yet out is let go.
    void onTimeout() override;
    // The socket's receive time-out (read once), as a request read on a
    // worker thread has.
    std::chrono::milliseconds receiveTimeout() override;
    void resume() override;
    // Waiting for its next request with nothing it was sent still queued.
    bool idleWithoutProgress() const override;
    // Ended for a newcomer's room: closes without a lingering close.
    void endAtOnce() override { m_endAtOnce.store(true); }

    // Dotted IPv4 text as a number (a.b.c.d = a*2^24 + b*2^16 + c*2^8 + d);
    // 0 for any other text, IPv6 included.
    static uint32_t convertIpToLong(std::string ip);

private:
    using Clock = std::chrono::steady_clock;

    // The deleter of every connection: end(), then the object goes.
    struct Ending
    {
        void operator()(KavroServerConnection* connection) const noexcept
        {
            connection->end();
            delete connection;
        }
    };

    KavroServerConnection(KavroServer& server, const Poco::Net::StreamSocket& socket,
                          const std::string& clientAddress, unsigned short port,
                          boost::shared_ptr<ConnectionWrapper> wrapper, ConnectionCapacity::Claim room);
    // The connection keeps the TLS socket implementation: only the handle type differs.
    KavroServerConnection(KavroServer& server, const Poco::Net::SecureStreamSocket& socket,
                          const std::string& clientAddress, unsigned short port,
                          boost::shared_ptr<ConnectionWrapper> wrapper, ConnectionCapacity::Claim room);

    // The end of the connection, once nobody serves it any more: its
    // packet-loss record goes, and its socket either closes here (the
    // lifetime cap is told first, the address's count falls after) or is
    // handed to a lingering close (lingerUntilTaken()).
    void end() noexcept;
    // The ordinary close: the lifetime cap lets go of the descriptor, which
    // then closes.
    void closeHere() noexcept;

    struct Sniffed
    {
        FirstBytes::Protocol protocol; // never Undecided
        Clock::time_point at;          // when the first bytes arrived
    };
    // Looks at the first bytes (without taking them) until they tell the
    // protocol, within the receive time-out of the first of them. Not told
    // by then: a method and its blank are HTTP (its head is late, answered
    // 408); other bytes raise the time-out.
    Sniffed sniff();
    // Receives the first bytes of a connection that begin with '<' until
    // they tell what they ask for (see FirstBytes::classifyMarkup), within
    // the receive time-out of begun; false when the peer closed first.
    bool receiveMarkup(KavroDialogSocket& reader, Clock::time_point begun, std::string& text);
    // firstLineBegun: when the first line's first byte arrived, if known;
    // other lines are timed from when their first byte is found.
    void handleConnection(KavroDialogSocket& socket, std::string& lastInput,
                          std::optional<Clock::time_point> firstLineBegun);
    void dispatch(KavroDialogSocket& socket, const std::string& line, int64_t lineLength, int lineEndLength);
    // headBegun: when the first request's first byte arrived.
    void responseHttp(Poco::Net::StreamSocket& socket, Clock::time_point headBegun);
    // Serves HTTP requests on this thread until the connection ends or waits
    // for its next request in the keep-alive loop; with arrived, bytes of
    // the next request have arrived (the loop took them).
    void serveHttp(bool arrived = false);
    // The socket's send time-out (read once), from which a body's follows
    // (see SendDeadline).
    std::chrono::milliseconds sendTimeout();
    // As the connection ends: hands a socket whose last bytes are still
    // queued to the keep-alive loop, to close once they are taken or reset
    // (see LingeringClose), with the connection's registration and its
    // address's count, which then end there. False when there is nothing to
    // wait for, no loop or no room for it: the caller closes as usual.
    bool lingerUntilTaken();
    void responseWebSocket(Poco::Net::StreamSocket& socket, Clock::time_point headBegun);

    int sendResponse(KavroDialogSocket& socket, const std::string& text, bool quiet) const;
    int sendResponse(KavroDialogSocket& socket, const char* text, bool quiet) const;
    void responseError(KavroDialogSocket& socket);
    void responseError(KavroDialogSocket& socket, const std::string& message);
    // Answers a refused line and counts it; the third one ends the connection.
    void refuseLine(KavroDialogSocket& socket);
    void responsePolicyFileRequest(KavroDialogSocket& socket, const std::string& request);

    void responseHi(KavroDialogSocket& socket, const std::string& line);
    void responseServerId(KavroDialogSocket& socket);
    void responseCapabilities(KavroDialogSocket& socket);
    void responsePing(KavroDialogSocket& socket);
    void responsePloss(KavroDialogSocket& socket);
    void responseInitPloss(KavroDialogSocket& socket);
    void responseMe(KavroDialogSocket& socket, const std::string& line);
    void responseYourIp(KavroDialogSocket& socket);
    void responseUptime(KavroDialogSocket& socket);
    void responseTraceroute(KavroDialogSocket& socket, const std::string& line);
    void responseAdmin(KavroDialogSocket& socket, const std::string& line);
    void responseUploadStats(KavroDialogSocket& socket, const std::string& line);
    void responseUpload(KavroDialogSocket& socket, const std::string& line, int64_t lineLength, int lineEndLength);
    void responseDownload(KavroDialogSocket& socket, const std::string& line);

    bool isTrustedClient() const { return false; }
    // The first DOWNLOAD or accepted UPLOAD: counts an unidentified test and
    // asks for the automatic traceroute, once each per connection.
    void beginTransfer();
    // Replaces the packet-loss GUID, dropping the record of the previous one.
    void openPacketLossRecord(const std::string& guid);
    std::string peerText() const;

    KavroServer& m_server;
    // Counts the connection for its client address and holds its room in
    // the server's capacity while it lasts (handed to a lingering close with
    // the socket).
    std::shared_ptr<IpStatsSession> m_addressCount;
    unsigned short m_port;
    boost::shared_ptr<ConnectionWrapper> m_connectionWrapper;
    int m_errorCount = 0;
    std::string m_plossGuid;
    // The opening of the record m_plossGuid names (KavroServer::createPacketLossResult).
    uint64_t m_plossOpening = 0;
    bool m_running = true;
    std::string m_guid;
    Poco::SharedPtr<Poco::Net::HTTPRequestHandlerFactory> m_requestHandlerFactory;
    bool m_tracerouteStarted = false;
    bool m_tracerouteRequested = false; // a TRACEROUTE was accepted for queuing
    // The line protocol's command encryption, made when a line is first
    // read or answered: HTTP and WebSocket connections never use it, and it
    // holds about 3 KiB (its filler-length generator's state).
    Kavro::CommandEncryptor& commandEncryptor() const;
    mutable boost::shared_ptr<Kavro::CommandEncryptor> m_commandEncryptor;
    bool m_testCounted = false;
    Poco::Net::SocketAddress m_peerAddress;
    std::string m_peerHost;
    std::unique_ptr<KavroHTTPServerConnection> m_http;
    int m_descriptor = -1;
    // Ended to give its room to a newcomer: its socket closes at once.
    std::atomic<bool> m_endAtOnce{false};
    std::chrono::milliseconds m_sendTimeout{0};
    std::chrono::milliseconds m_receiveTimeout{-1};
    std::optional<Clock::time_point> m_firstBytesAt;
    // The last line-protocol or WebSocket download body's deadline.
    RecentBody m_recentBody;
};
