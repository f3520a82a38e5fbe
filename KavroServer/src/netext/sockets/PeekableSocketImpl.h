#pragma once

// Implemented by socket implementations that can look at received bytes
// without consuming them in a way of their own (a TLS socket peeks at the
// decrypted application data). Plain sockets need no such implementation:
// SocketPeek uses the system's peek flag for them.
class PeekableSocketImpl
{
public:
    virtual ~PeekableSocketImpl() = default;

    // Same contract as SocketPeek::peekBytes.
    virtual int peekBytes(void* buffer, int length, int flags) = 0;
    // Same contract as SocketPeek::peekMore.
    virtual int peekMore(void* buffer, int length, int have) = 0;
};
