// The two readers of an HTTP upload body over the raw connection bytes.
// Input: a mode byte (bit 0: chunked; the remaining bits: the most bytes one
// receive hands over), four bytes of announced length for a plain body
// (big-endian, all ones for "unknown"), then the bytes the connection
// delivers. Checks that a reader never asks for bytes past the announced
// length, never hands on a piece larger than its limit, and counts exactly
// the payload it handed on.
#include "http/HttpUploadBody.h"

#include "netext/framing/HttpFraming.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{
class InputSource : public RawBodySource
{
public:
    InputSource(const uint8_t* data, size_t size, size_t receiveLimit, int64_t announced)
        : m_data(data)
        , m_size(size)
        , m_receiveLimit(receiveLimit)
        , m_announced(announced)
    {
    }

    int readBytes(char* buffer, int64_t length) override
    {
        if (length < 1 || (m_announced >= 0 && static_cast<int64_t>(m_offset) + length > m_announced))
            std::abort();
        const size_t n = std::min({static_cast<size_t>(length), m_size - m_offset, m_receiveLimit});
        std::memcpy(buffer, m_data + m_offset, n);
        m_offset += n;
        return static_cast<int>(n);
    }

    int readByte() override
    {
        if (m_offset == m_size)
            return -1;
        return m_data[m_offset++];
    }

    size_t consumed() const { return m_offset; }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_receiveLimit;
    int64_t m_announced;
    size_t m_offset = 0;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 5)
        return 0;
    const bool chunked = (data[0] & 1) != 0;
    const size_t receiveLimit = 1 + (data[0] >> 1) * 97;
    const uint32_t lengthField = (uint32_t(data[1]) << 24) | (uint32_t(data[2]) << 16) | (uint32_t(data[3]) << 8) | data[4];
    const int64_t announced = lengthField == 0xFFFFFFFFu ? -1 : lengthField;
    InputSource source(data + 5, size - 5, receiveLimit, chunked ? -1 : announced);

    int64_t handedOn = 0;
    const UploadPieceCallback onPiece = [&handedOn](int bytes) {
        if (bytes < 1 || bytes > kUploadPieceSize)
            std::abort();
        handedOn += bytes;
    };

    if (chunked)
    {
        bool complete = false;
        try
        {
            const int64_t received = readChunkedUploadBody(source, onPiece, complete);
            if (received != handedOn || static_cast<size_t>(received) > source.consumed())
                std::abort();
        }
        catch (const RequestFramingException&)
        {
            // Broken framing: the handler answers it and closes.
        }
    }
    else
    {
        const int64_t received = readPlainUploadBody(source, announced, onPiece);
        if (received != handedOn || static_cast<size_t>(received) != source.consumed())
            std::abort();
        if (announced >= 0 && received > announced)
            std::abort();
    }
    return 0;
}
