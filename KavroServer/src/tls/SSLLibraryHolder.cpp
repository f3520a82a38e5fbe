/*
 * Ties one framework SSL initialization and its release to the holder's lifetime.
 */
#include "tls/SSLLibraryHolder.h"

#include <Poco/Net/NetSSL.h>

SSLLibraryHolder::SSLLibraryHolder()
{
    Poco::Net::initializeSSL();
}

SSLLibraryHolder::~SSLLibraryHolder()
{
    Poco::Net::uninitializeSSL();
}
