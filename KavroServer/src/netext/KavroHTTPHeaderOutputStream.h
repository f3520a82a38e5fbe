#pragma once

#include <Poco/Net/HTTPHeaderStream.h>

#include <ostream>

// Output stream for a response header that the caller sends explicitly with
// sync() before writing the body through the raw session operations.
class KavroHTTPHeaderOutputStream : public Poco::Net::HTTPHeaderIOS, public std::ostream
{
public:
    explicit KavroHTTPHeaderOutputStream(Poco::Net::HTTPSession& session);
    ~KavroHTTPHeaderOutputStream() override;

    // Sends the buffered header bytes with one session write. Returns 0 when
    // nothing was buffered or everything was written (the buffer is then
    // empty), -1 when fewer bytes were written (the buffer is left as it was).
    int sync();
};
