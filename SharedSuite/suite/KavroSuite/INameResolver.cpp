/*
 * Base resolver state: the last error, starting as code 0 with an empty message, and the IPv4-only
 * switch, off at construction.
 */
#include "KavroSuite/INameResolver.h"

namespace Kavro {

INameResolver::INameResolver() : m_lastError(0, std::string(), kErrorTypeGeneral), m_disableAAAA(false) {}

INameResolver::~INameResolver() = default;

const Error& INameResolver::getLastError() const { return m_lastError; }

void INameResolver::setDisableAAAA(bool disable) { m_disableAAAA = disable; }

bool INameResolver::getDisableAAAA() const { return m_disableAAAA; }

int INameResolver::getAddrInfo(const char* node, const char* service, const addrinfo* hints,
                               addrinfo** result) {
    // The caller owns any list returned in result and frees it with freeaddrinfo; a non-zero
    // return is a getaddrinfo status, not errno.
    return getaddrinfo(node, service, hints, result);
}

}  // namespace Kavro
