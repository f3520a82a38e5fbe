/*
 * Reads an upload body, plain or chunked, from the raw connection and reports each piece's length
 * through the callback without keeping the bytes.
 */
#include "http/HttpUploadBody.h"

#include "netext/framing/ChunkedBodyReader.h"

#include <algorithm>

namespace
{
// Reads up to length payload bytes; returns how many arrived before the peer closed.
int64_t readPayload(RawBodySource& source, int64_t length, const UploadPieceCallback& onPiece)
{
    char buffer[kUploadPieceSize];
    int64_t total = 0;
    while (length < 0 || total < length)
    {
        // A negative length reads full pieces until the peer closes. Otherwise the last ask
        // shrinks: 10000 bytes are asked for as 8192 and then 1808.
        const int64_t ask = length < 0 ? kUploadPieceSize : std::min<int64_t>(kUploadPieceSize, length - total);
        const int n = source.readBytes(buffer, ask);
        if (n <= 0)
            break;
        total += n;
        onPiece(n);
    }
    return total;
}
} // namespace

int64_t readPlainUploadBody(RawBodySource& source, int64_t announced, const UploadPieceCallback& onPiece)
{
    return readPayload(source, announced < 0 ? -1 : announced, onPiece);
}

int64_t readChunkedUploadBody(RawBodySource& source, const UploadPieceCallback& onPiece, bool& complete)
{
    ChunkedBodyReader reader(source);
    char buffer[kUploadPieceSize];
    int64_t total = 0;
    for (int n = reader.read(buffer, kUploadPieceSize); n > 0; n = reader.read(buffer, kUploadPieceSize))
    {
        total += n;
        onPiece(n);
    }
    // read returns 0 both at the final chunk and on an early close; ended tells the two apart.
    complete = reader.ended();
    return total;
}
