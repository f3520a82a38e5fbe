#pragma once

#include <cstdint>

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
