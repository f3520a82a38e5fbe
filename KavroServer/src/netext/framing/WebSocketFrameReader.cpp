/*
 * Reads masked client WebSocket frames from the socket below the WebSocket, serving bytes handed
 * over by takeFirst() before the socket's own. receive() reads the two head bytes, checks them
 * with checkClientFrameHead() against the open-message state in m_inMessage, then reads the
 * extended length, the mask and the payload. Only the first m_keep payload bytes are kept and
 * unmasked; the rest is read and dropped. Every read goes through receiveExact() or receiveSome(),
 * and a short read inside a frame becomes the framework's incomplete-frame exception.
 */
#include "netext/framing/WebSocketFrameReader.h"

#include <Poco/Net/NetException.h>
#include <Poco/Net/WebSocket.h>

#include <algorithm>
#include <vector>

namespace
{
constexpr unsigned char kReservedBits = 0x70;
constexpr unsigned char kMaskBit = 0x80;
constexpr unsigned char kLengthMask = 0x7F;
constexpr unsigned kLongestControlPayload = 125;

void incompleteFrame()
{
    throw Poco::Net::WebSocketException("Incomplete frame received", Poco::Net::WebSocket::WS_ERR_INCOMPLETE_FRAME);
}
} // namespace

std::string checkClientFrameHead(unsigned char first, unsigned char second, bool& inMessage)
{
    if ((second & kMaskBit) == 0)
        return "unmasked client frame";
    if ((first & kReservedBits) != 0)
        return "reserved bits set";
    const unsigned opcode = first & WebSocketFrameBits::OPCODE;
    const bool final = (first & WebSocketFrameBits::FINAL) != 0;
    if ((opcode & WebSocketFrameBits::CONTROL) != 0)
    {
        // Control opcodes run from 8 to 15; past pong (10) they are reserved.
        if (opcode > Poco::Net::WebSocket::FRAME_OP_PONG)
            return "reserved control opcode";
        if (!final)
            return "fragmented control frame";
        if ((second & kLengthMask) > kLongestControlPayload)
            return "control frame over 125 bytes";
        return std::string();
    }
    switch (opcode)
    {
    case Poco::Net::WebSocket::FRAME_OP_CONT:
        if (!inMessage)
            return "continuation frame outside a fragmented message";
        break;
    case Poco::Net::WebSocket::FRAME_OP_TEXT:
    case Poco::Net::WebSocket::FRAME_OP_BINARY:
        if (inMessage)
            return "new data message inside a fragmented one";
        break;
    default:
        return "reserved data opcode";
    }
    // A non-final text or binary frame opens a message and a final continuation closes it; control
    // frames returned earlier and never change it.
    inMessage = !final;
    return std::string();
}

WebSocketFrameReader::WebSocketFrameReader(const Poco::Net::StreamSocket& socket, int maxPayload, std::size_t keep)
    : m_socket(socket)
    , m_maxPayload(maxPayload)
    , m_keep(keep)
{
}

void WebSocketFrameReader::takeFirst(std::string bytes)
{
    m_early = std::move(bytes);
    m_earlyTaken = 0;
}

int WebSocketFrameReader::receiveSome(char* buffer, std::size_t length)
{
    const std::size_t early = m_early.size() - m_earlyTaken;
    if (early == 0)
        return m_socket.receiveBytes(buffer, static_cast<int>(length));
    // Early bytes are served in pieces of at most length; the socket is read only after all of
    // them are gone.
    const std::size_t n = std::min(early, length);
    m_early.copy(buffer, n, m_earlyTaken);
    m_earlyTaken += n;
    if (m_earlyTaken == m_early.size())
        takeFirst(std::string()); // nothing of them is kept once read
    return static_cast<int>(n);
}

bool WebSocketFrameReader::receiveExact(void* buffer, std::size_t length)
{
    char* next = static_cast<char*>(buffer);
    std::size_t received = 0;
    while (received < length)
    {
        const int n = receiveSome(next + received, length - received);
        // Zero or less before the first byte means the peer closed between frames; after it, the
        // frame was cut off.
        if (n <= 0)
        {
            if (received == 0)
                return false;
            incompleteFrame();
        }
        received += static_cast<std::size_t>(n);
    }
    return true;
}

bool WebSocketFrameReader::receive(Frame& frame)
{
    frame = Frame();
    unsigned char head[2];
    if (!receiveExact(head, sizeof head))
        return false;
    const std::string broken = checkClientFrameHead(head[0], head[1], m_inMessage);
    if (!broken.empty())
        throw WebSocketProtocolViolation(broken);

    // Length bytes 126 and 127 announce 2 or 8 further bytes, most significant first: 126 followed
    // by 0x01 0x00 gives 256.
    uint64_t length = head[1] & kLengthMask;
    if (length >= 126)
    {
        unsigned char extended[8];
        const std::size_t bytes = length == 126 ? 2 : 8;
        if (!receiveExact(extended, bytes))
            incompleteFrame();
        length = 0;
        for (std::size_t i = 0; i < bytes; ++i)
            length = (length << 8) | extended[i];
    }
    // Checked before the mask and payload are read, so a too-large frame is refused without
    // reading its payload; m_maxPayload also bounds the int cast below.
    if (length > static_cast<uint64_t>(m_maxPayload))
        throw Poco::Net::WebSocketException("Payload too big", Poco::Net::WebSocket::WS_ERR_PAYLOAD_TOO_BIG);
    unsigned char mask[4];
    if (!receiveExact(mask, sizeof mask))
        incompleteFrame();

    frame.flags = head[0];
    frame.length = static_cast<int>(length);
    const std::size_t kept = std::min<std::size_t>(static_cast<std::size_t>(length), m_keep);
    frame.head.resize(kept);
    if (kept > 0 && !receiveExact(&frame.head[0], kept))
        incompleteFrame();
    // Each kept byte is XORed with the mask byte at its offset modulo 4; the dropped bytes are
    // never unmasked.
    for (std::size_t i = 0; i < kept; ++i)
        frame.head[i] = static_cast<char>(frame.head[i] ^ mask[i % 4]);

    // With keep 16 and a 100000-byte payload, 99984 bytes are read through a 65536-byte piece and
    // dropped.
    std::size_t remaining = static_cast<std::size_t>(length) - kept;
    if (remaining > 0)
    {
        // Lives for this frame only: a session keeps nothing of a large frame.
        std::vector<char> piece(std::min(remaining, DISCARD_PIECE));
        while (remaining > 0)
        {
            const int n = receiveSome(piece.data(), std::min(remaining, piece.size()));
            if (n <= 0)
                incompleteFrame();
            remaining -= static_cast<std::size_t>(n);
        }
    }
    return true;
}
