#pragma once

#include "netext/sending/BulkSendScope.h"
#include "netext/deadlines/RecentBody.h"
#include "netext/deadlines/SendDeadline.h"

#include <Poco/Net/StreamSocket.h>

#include <cstdint>

// The send deadline of one body on the socket, from now: the body time-out
// (SendDeadline::bodyTimeout()) of the socket's send time-out.
SendDeadline bodyDeadline(const Poco::Net::StreamSocket& socket);

// Sends all length bytes on the socket, plain or TLS, within the deadline
// (see SendDeadline), without blocking in a send: a TLS socket writes its
// records as the kernel takes them. Returns length; a failure raises the
// framework's exception (TimeoutException once the deadline has passed),
// and sent then holds the bytes that went before it. more: more bytes
// follow at once (MSG_MORE on a plain socket).
int64_t sendWithin(Poco::Net::StreamSocket& socket, const char* data, int64_t length, SendDeadline& deadline,
                   int64_t& sent, bool more = false);

// The body of one download answer sent on its own thread (a line-protocol
// or WebSocket DOWNLOAD): counted among the bulk senders for as long as it
// lasts, and sent within one send deadline from its start, so that a
// client that stops reading is let go at the same time on every path.
class BodySend
{
public:
    // recent: told the body's deadline as the body ends, if given.
    explicit BodySend(Poco::Net::StreamSocket& socket, RecentBody* recent = nullptr);
    ~BodySend();

    BodySend(const BodySend&) = delete;
    BodySend& operator=(const BodySend&) = delete;

    // Sends all the bytes (see sendWithin); returns length.
    int64_t send(const void* data, int64_t length, bool more = false);

private:
    Poco::Net::StreamSocket& m_socket;
    BulkSendScope m_bulk;
    SendDeadline m_deadline;
    RecentBody* m_recent;
};
