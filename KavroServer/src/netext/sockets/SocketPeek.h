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
    // After a peek that gave have bytes: blocks until more than have bytes
    // are there and copies up to length of them into buffer, leaving them in
    // place. Returns the count; have or fewer when the peer has closed (no
    // more will come). Raises the framework's time-out exception when the
    // socket's receive time-out (or a head's deadline, see
    // HeadReceiveTimeout) passes with no more. For the first bytes of a
    // connection: on a plain socket, bytes taken ahead of the reader
    // (ArrivalSocketImpl) are not looked past.
    static int peekMore(Poco::Net::StreamSocket& socket, void* buffer, int length, int have);
};
