#pragma once

#include <Poco/Net/StreamSocket.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

// A client frame that breaks the WebSocket framing rules; the session ends
// with a close frame carrying status 1002.
class WebSocketProtocolViolation : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Bits of a frame's first byte.
namespace WebSocketFrameBits
{
constexpr unsigned char FINAL = 0x80;
constexpr unsigned char OPCODE = 0x0F;
// Opcodes from 8 on are control frames.
constexpr unsigned char CONTROL = 0x08;
} // namespace WebSocketFrameBits

// Checks the first two bytes of a client frame against the framing rules:
// masked, no reserved bits, a known opcode, control frames final and at most
// 125 bytes, continuations only inside a fragmented message and no new data
// message inside one. inMessage tells whether a fragmented message is open
// and is updated for the frame. Returns the broken rule, empty when none.
std::string checkClientFrameHead(unsigned char first, unsigned char second, bool& inMessage);

// Reads client WebSocket frames from the connection below the WebSocket.
// Only the first bytes of a payload are kept (they name the command); the
// rest is read in small pieces and dropped, so that no session holds memory
// for the largest frame it was sent.
class WebSocketFrameReader
{
public:
    // One received frame: the flags byte (final bit and opcode), the payload
    // length and its first bytes, unmasked.
    struct Frame
    {
        int flags = 0;
        int length = 0;
        std::string head;
    };

    // Piece size for the dropped part of a payload.
    static constexpr std::size_t DISCARD_PIECE = 65536;

    // socket: the connection below the WebSocket (plain or TLS); maxPayload:
    // the largest payload taken; keep: how many payload bytes to keep.
    WebSocketFrameReader(const Poco::Net::StreamSocket& socket, int maxPayload, std::size_t keep);

    // The next frame. False when the peer closed the connection before a
    // frame began. Raises WebSocketProtocolViolation for a broken rule, the
    // framework's WebSocketException for a payload over maxPayload or a
    // connection closed inside a frame, and the socket's exceptions.
    bool receive(Frame& frame);

    // Bytes of the connection that arrived before the reader took over
    // (frames a client sent right behind its upgrade's head, taken in with
    // it): read before anything the socket receives.
    void takeFirst(std::string bytes);
    // True while such bytes are still to be read.
    bool holdsEarlyBytes() const { return m_earlyTaken < m_early.size(); }

private:
    // False when the connection closed before the first byte.
    bool receiveExact(void* buffer, std::size_t length);
    // At most length bytes: the early ones first, otherwise one receive.
    int receiveSome(char* buffer, std::size_t length);

    Poco::Net::StreamSocket m_socket;
    const int m_maxPayload;
    const std::size_t m_keep;
    bool m_inMessage = false;
    std::string m_early;
    std::size_t m_earlyTaken = 0;
};
