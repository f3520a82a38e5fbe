/*
 * Writes unmasked server WebSocket frames: encodeHeader() builds the head, and send() either
 * copies a payload of up to COALESCE_LIMIT bytes behind it for one send or sends head and payload
 * separately. sendAll() hands each send to the given body, or loops on the socket until every byte
 * is out.
 */
#include "netext/framing/WebSocketFrameWriter.h"

#include "netext/sending/BodySend.h"

#include <Poco/Net/NetException.h>

#include <sys/socket.h>

#include <cstring>

std::size_t WebSocketFrameWriter::encodeHeader(int flags, uint64_t length, unsigned char* out)
{
    out[0] = static_cast<unsigned char>(flags & 0xFF);
    std::size_t lengthBytes = 0;
    // Shortest form: 300 gives 126 then 0x01 0x2C and a 4-byte head; 70000 gives 127 then 8 bytes
    // and a 10-byte head.
    if (length < 126)
    {
        out[1] = static_cast<unsigned char>(length);
    }
    else if (length <= 0xFFFF)
    {
        out[1] = 126;
        lengthBytes = 2;
    }
    else
    {
        out[1] = 127;
        lengthBytes = 8;
    }
    // Network byte order: the most significant byte first.
    for (std::size_t i = 0; i < lengthBytes; ++i)
        out[2 + i] = static_cast<unsigned char>(length >> (8 * (lengthBytes - 1 - i)));
    return 2 + lengthBytes;
}

WebSocketFrameWriter::WebSocketFrameWriter(const Poco::Net::StreamSocket& socket) : m_socket(socket) {}

int WebSocketFrameWriter::send(const void* payload, int length, int flags, BodySend* body)
{
    if (length < 0)
        throw Poco::InvalidArgumentException("negative WebSocket frame length");
    unsigned char head[MAX_HEADER_LENGTH + COALESCE_LIMIT];
    const std::size_t headLength = encodeHeader(flags, static_cast<uint64_t>(length), head);
    if (length <= COALESCE_LIMIT)
    {
        if (length > 0)
            std::memcpy(head + headLength, payload, static_cast<std::size_t>(length));
        sendAll(head, static_cast<int>(headLength) + length, MSG_NOSIGNAL, body);
    }
    else
    {
        // MSG_MORE tells the kernel more data follows, so the head can leave together with the
        // payload's first bytes.
        sendAll(head, static_cast<int>(headLength), MSG_NOSIGNAL | MSG_MORE, body);
        sendAll(payload, length, MSG_NOSIGNAL, body);
    }
    return length;
}

void WebSocketFrameWriter::sendAll(const void* data, int length, int flags, BodySend* body)
{
    if (body)
    {
        body->send(data, length, (flags & MSG_MORE) != 0);
        return;
    }
    const char* next = static_cast<const char*>(data);
    // sendBytes may send less than asked; the loop goes on from where it stopped.
    while (length > 0)
    {
        const int sent = m_socket.sendBytes(next, length, flags);
        if (sent <= 0)
            throw Poco::Net::NetException("WebSocket frame send failed");
        next += sent;
        length -= sent;
    }
}
