#pragma once

#include "netext/framing/RawBodySource.h"

#include <cstdint>
#include <functional>

// Called with the length of every piece of payload received.
using UploadPieceCallback = std::function<void(int bytes)>;

// Upload bodies are read in pieces of at most this many bytes and discarded.
constexpr int kUploadPieceSize = 8192;

// Reads a body of announced bytes (-1: unknown, read until the peer closes)
// in pieces of at most kUploadPieceSize bytes, never asking for a byte past
// the announced length. Returns the bytes received; fewer than announced
// when the peer closed early.
int64_t readPlainUploadBody(RawBodySource& source, int64_t announced, const UploadPieceCallback& onPiece);

// Reads a chunked body (see ChunkedBodyReader): payload bytes in pieces of
// at most kUploadPieceSize, chunk framing and trailer consumed without being
// counted, and nothing consumed after the body's final line. Returns the
// payload bytes received; complete tells whether the body ended properly
// (false: the peer closed early). Broken framing raises
// RequestFramingException.
int64_t readChunkedUploadBody(RawBodySource& source, const UploadPieceCallback& onPiece, bool& complete);
