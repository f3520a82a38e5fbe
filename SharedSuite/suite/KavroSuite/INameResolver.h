#pragma once

#include <netdb.h>

#include <string>

#include <boost/shared_ptr.hpp>

#include "KavroSuite/Error.h"
#include "KavroSuite/ResolvedAddresses.h"

namespace Kavro {

// Resolves a host name or address text into the addresses to try. A failure is kept as
// the last error (not cleared by a later success).
class INameResolver {
public:
    INameResolver();
    virtual ~INameResolver();

    // The addresses with the cursor at the first entry, or an empty pointer on failure.
    virtual boost::shared_ptr<ResolvedAddresses> resolveHost(const std::string& host) = 0;
    virtual const Error& getLastError() const;
    // When set, only IPv4 addresses are asked for.
    virtual void setDisableAAAA(bool disable);
    virtual bool getDisableAAAA() const;
    // getaddrinfo; virtual so that a test double can stand in for the system resolver.
    virtual int getAddrInfo(const char* node, const char* service, const addrinfo* hints,
                            addrinfo** result);

protected:
    Error m_lastError;
    bool m_disableAAAA;
};

}  // namespace Kavro
