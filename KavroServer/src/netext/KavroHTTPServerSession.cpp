/*
 * Adds raw byte reads and writes to the HTTP session. They go through the session's own buffer and
 * socket, and each call is capped at INT_MAX bytes so that the int result can hold the count.
 */
#include "netext/KavroHTTPServerSession.h"

#include <algorithm>
#include <climits>

KavroHTTPServerSession::KavroHTTPServerSession(const Poco::Net::StreamSocket& socket,
                                               Poco::Net::HTTPServerParams::Ptr params)
    : Poco::Net::HTTPServerSession(socket, params)
{
}

KavroHTTPServerSession::~KavroHTTPServerSession() = default;

int KavroHTTPServerSession::readRaw(char* buffer, int64_t length)
{
    if (length <= 0)
        return 0;
    // A zero or negative length returns 0 before touching the session. A length above INT_MAX is
    // cut to INT_MAX, so one call may return fewer bytes than asked.
    return read(buffer, static_cast<std::streamsize>(std::min<int64_t>(length, INT_MAX)));
}

int KavroHTTPServerSession::readByte()
{
    if (buffered() == 0)
        refill();
    // Still empty after a refill means nothing more arrived, so -1 is returned; the unsigned cast
    // below keeps each byte in 0..255, so 0xFF reads as 255 and never as -1.
    if (buffered() == 0)
        return -1;
    char c = 0;
    read(&c, 1);
    return static_cast<unsigned char>(c);
}

int KavroHTTPServerSession::writeRaw(const char* buffer, int64_t length)
{
    if (length <= 0)
        return 0;
    return write(buffer, static_cast<std::streamsize>(std::min<int64_t>(length, INT_MAX)));
}
