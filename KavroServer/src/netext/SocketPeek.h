#pragma once

#include <Poco/Net/StreamSocket.h>

// Looks at the first received bytes of a stream socket without consuming
// them, so that whoever takes the connection over reads them again.
class SocketPeek
{
public:
    // Blocks until at least one byte is available and copies up to length
    // bytes into buffer, leaving them in place. Returns the count, 0 when the
    // peer has closed; raises the framework's time-out exception when the
    // socket's receive time-out passes and its other exceptions on errors.
    // flags are passed to the receive together with the peek flag.
    //
    // A socket implementation that is a PeekableSocketImpl peeks its own way;
    // any other TLS socket is refused (Poco::NotImplementedException), since
    // a plain peek there would look at encrypted records.
    static int peekBytes(Poco::Net::StreamSocket& socket, void* buffer, int length, int flags);
};
