#pragma once

#include "netext/deadlines/RecentBody.h"
#include "netext/framing/WebSocketFrameReader.h"
#include "netext/framing/WebSocketFrameWriter.h"

#include <Poco/Net/WebSocket.h>

#include <atomic>
#include <cstdint>
#include <string>

class KavroServer;

class KavroHTTPServerRequest;
class KavroHTTPServerResponse;

namespace detail
{
// Holds the connection's socket for the frames read and written below the
// WebSocket: it is a base so that it is taken before the handshake.
struct ConnectionSocket
{
    ConnectionSocket(const Poco::Net::StreamSocket& socket, int maxPayload, std::size_t commandLength);
    WebSocketFrameWriter m_frames;
    WebSocketFrameReader m_reader;
};
} // namespace detail

// The test commands over a WebSocket. The constructor completes the
// handshake (101 Switching Protocols) and then runs the whole command loop;
// it returns when the session is over. Each message of the client is one
// command, recognised by its first bytes; each answer is one or more frames.
class KavroWebSocket : private detail::ConnectionSocket, public Poco::Net::WebSocket
{
public:
    // Largest frame payload taken from a client. A frame head may announce up
    // to 2 GiB, which the receive would allocate before reading a byte.
    static constexpr int MAX_FRAME_PAYLOAD = 16 * 1024 * 1024;
    // Only the first bytes of a frame name its command; the rest of a payload
    // is read and dropped.
    static constexpr std::size_t COMMAND_TEXT_LENGTH = 64;

    // request: an upgrade head read as every HTTP head is (see
    // readRequestHead). Raises the framework's WebSocketException when the
    // handshake fails, before anything is sent. The request's session keeps
    // the connection's socket: whoever holds the session detaches it.
    // recentBody: the connection's record of its last download body.
    KavroWebSocket(KavroServer& server, KavroHTTPServerRequest& request, KavroHTTPServerResponse& response,
                   RecentBody& recentBody);
    ~KavroWebSocket() override;

    KavroWebSocket(const KavroWebSocket&) = delete;
    KavroWebSocket& operator=(const KavroWebSocket&) = delete;

private:
    // Checks the handshake fields, sends 101 Switching Protocols and
    // returns the WebSocket's socket on the connection's.
    // Bytes that arrived behind the head go to reader first.
    static Poco::Net::StreamSocket acceptUpgrade(KavroHTTPServerRequest& request, KavroHTTPServerResponse& response,
                                                 WebSocketFrameReader& reader);
    void doWork(KavroHTTPServerRequest& request, KavroHTTPServerResponse& response);
    void dispatch(const WebSocketFrameReader::Frame& frame);
    int sendFrame(const void* buffer, int length, int flags, BodySend* body = nullptr);
    int sendText(const std::string& text);
    void doShutdown();
    void refuseFrame(const WebSocketProtocolViolation& violation);

    void responseHi(const std::string& text);
    void responseServerId();
    void responseCapabilities();
    void responsePing();
    void responseGetIP();
    void responseUptime();
    void responseUploadStats(const std::string& text);
    void responseUpload(const WebSocketFrameReader::Frame& command);
    void responseDownload(const std::string& text);
    void responseError();

    void countFirstTransfer();
    void requestTraceroute();
    void incrementWritten(int64_t bytes);

    static std::atomic<uint32_t> s_counter;

    KavroServer& m_server;
    RecentBody& m_recentBody;
    const uint32_t m_sessionNumber;
    bool m_shutdown = false;
    std::string m_guid;
    bool m_tracerouteStarted = false;
    bool m_testCounted = false;
    int64_t m_bytesTotal = 0;
    std::string m_status;
    int64_t m_frameBytes = 0;
    // The client's address as text, for GETIP and the traceroute request.
    const std::string m_peerHost;
};
