#include "tls/TLSInitializer.h"

#include "app/KavroServer.h"

#include <Poco/Exception.h>
#include <Poco/SingletonHolder.h>

TLSInitializer& TLSInitializer::instance()
{
    static Poco::SingletonHolder<TLSInitializer> holder;
    return *holder.get();
}

bool TLSInitializer::serverInitialized() const
{
    logger().debug("TLSInitializer: no server TLS context in this build");
    return false;
}

Poco::Net::Context::Ptr TLSInitializer::defaultServerContext() const
{
    throw Poco::IllegalStateException("TLS server context is not initialized");
}
