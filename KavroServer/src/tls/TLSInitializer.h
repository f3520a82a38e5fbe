#pragma once

#include <Poco/Net/Context.h>

// The process-wide owner of the server's TLS set-up. This build has no
// server TLS context yet: serverInitialized() is always false, so TLS
// clients are turned away, and asking for the context is refused.
class TLSInitializer
{
public:
    static TLSInitializer& instance();

    // True once the server TLS context is ready; never in this build.
    bool serverInitialized() const;

    // The server context for accepting TLS; refused (Poco::IllegalStateException)
    // while none is ready.
    Poco::Net::Context::Ptr defaultServerContext() const;
};
