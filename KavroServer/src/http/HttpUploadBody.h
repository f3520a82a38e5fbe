#pragma once

#include <cstdint>
#include <functional>

// Raw bytes of a request body as they come off the connection.
class RawBodySource
{
public:
    virtual ~RawBodySource() = default;
    // At most length bytes; 0 when the peer closed.
    virtual int readBytes(char* buffer, int64_t length) = 0;
    // One byte (0..255), or -1 when the peer closed.
    virtual int readByte() = 0;
};

// Called with the length of every piece of payload received.
using UploadPieceCallback = std::function<void(int bytes)>;

// Upload bodies are read in pieces of at most this many bytes and discarded.
constexpr int kUploadPieceSize = 8192;

// Reads a body of announced bytes (-1: unknown, read until the peer closes)
// in pieces of at most kUploadPieceSize bytes, never asking for a byte past
// the announced length. Returns the bytes received; fewer than announced
// when the peer closed early.
int64_t readPlainUploadBody(RawBodySource& source, int64_t announced, const UploadPieceCallback& onPiece);

// Reads a chunked body: payload bytes in pieces of at most kUploadPieceSize,
// chunk framing and trailer consumed without being counted, and nothing
// consumed after the body's final line. Returns the payload bytes received;
// complete tells whether the body ended properly (false: the peer closed
// early). Malformed framing raises Poco::DataFormatException.
int64_t readChunkedUploadBody(RawBodySource& source, const UploadPieceCallback& onPiece, bool& complete);
