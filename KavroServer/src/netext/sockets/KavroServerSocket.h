#pragma once

#include <Poco/Net/ServerSocket.h>

// A listening TCP socket whose accepted connections are
// KnownAddressSocketImpl: their addresses are taken from the accept itself
// and read once, not once per question.
class KavroServerSocket : public Poco::Net::ServerSocket
{
public:
    KavroServerSocket();
};
