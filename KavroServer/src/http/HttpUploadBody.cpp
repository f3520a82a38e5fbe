#include "http/HttpUploadBody.h"

#include "app/HexDigit.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <string>

namespace
{
constexpr std::size_t kMaxFramingLineLength = 4096;

// One framing line without its CR LF (a bare LF is accepted too). Returns
// false when the peer closed before the line ended.
bool readFramingLine(RawBodySource& source, std::string& line)
{
    line.clear();
    for (;;)
    {
        const int c = source.readByte();
        if (c < 0)
            return false;
        if (c == '\n')
        {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return true;
        }
        if (line.size() >= kMaxFramingLineLength)
            throw Poco::DataFormatException("Chunk framing line too long");
        line += static_cast<char>(c);
    }
}

// The size of a chunk-size line: hexadecimal digits, optional blanks, then
// optional extensions after ';' (ignored).
int64_t parseChunkSize(const std::string& line)
{
    std::size_t pos = 0;
    int64_t size = 0;
    while (pos < line.size() && hexDigitValue(line[pos]) >= 0)
    {
        if (size > (INT64_MAX >> 4))
            throw Poco::DataFormatException("Chunk size out of range");
        size = (size << 4) | hexDigitValue(line[pos]);
        ++pos;
    }
    if (pos == 0)
        throw Poco::DataFormatException("Invalid chunk size");
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t'))
        ++pos;
    if (pos < line.size() && line[pos] != ';')
        throw Poco::DataFormatException("Invalid chunk size");
    return size;
}

// Reads up to length payload bytes; returns how many arrived before the peer closed.
int64_t readPayload(RawBodySource& source, int64_t length, const UploadPieceCallback& onPiece)
{
    char buffer[kUploadPieceSize];
    int64_t total = 0;
    while (length < 0 || total < length)
    {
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
    complete = false;
    int64_t total = 0;
    std::string line;
    for (;;)
    {
        if (!readFramingLine(source, line))
            return total;
        const int64_t size = parseChunkSize(line);
        if (size == 0)
            break;
        const int64_t received = readPayload(source, size, onPiece);
        total += received;
        if (received < size)
            return total;
        if (!readFramingLine(source, line))
            return total;
        if (!line.empty())
            throw Poco::DataFormatException("Missing line end after chunk data");
    }
    // Trailer fields up to the empty line that ends the body.
    for (;;)
    {
        if (!readFramingLine(source, line))
            return total;
        if (line.empty())
            break;
    }
    complete = true;
    return total;
}
