#pragma once

#include <Poco/Net/StreamSocket.h>

class BodySend;

#include <cstddef>
#include <cstdint>

// Sends server WebSocket frames (never masked) straight from the caller's
// memory: the framework's own frame send copies every payload into a fresh
// buffer first, which a download of many megabytes should not pay for.
// Frames written here and by the framework's WebSocket on the same connection
// may follow each other; the writer keeps no state between frames.
class WebSocketFrameWriter
{
public:
    // The longest frame head: flags, length marker and a 64-bit length.
    static constexpr std::size_t MAX_HEADER_LENGTH = 10;

    // Writes the head of an unmasked frame into out (MAX_HEADER_LENGTH bytes
    // at least): the flags byte (final bit and opcode) and the payload length
    // in its shortest form. Returns the head's length.
    static std::size_t encodeHeader(int flags, uint64_t length, unsigned char* out);

    // socket: the connection below the WebSocket (plain or TLS).
    explicit WebSocketFrameWriter(const Poco::Net::StreamSocket& socket);

    // Sends one frame; returns length. The framework's exceptions report a
    // failed send. With body, the frame is part of that body and is sent
    // within its send deadline.
    int send(const void* payload, int length, int flags, BodySend* body = nullptr);

    Poco::Net::StreamSocket& socket() { return m_socket; }

private:
    // Small frames go out in one send, head and payload copied together.
    static constexpr int COALESCE_LIMIT = 4096;

    void sendAll(const void* data, int length, int flags, BodySend* body);

    Poco::Net::StreamSocket m_socket;
};
