/*
 * Resolves a host through getAddrInfo with hints for TCP stream sockets, restricting the family to
 * IPv4 when AAAA records are disabled. The result list is wrapped in a ResolvedAddresses that logs
 * every address.
 */
#include "KavroSuite/Posix/NameResolver.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include <boost/make_shared.hpp>

#include "KavroSuite/ILogger.h"

namespace Kavro {
namespace Posix {

boost::shared_ptr<ResolvedAddresses> NameResolver::resolveHost(const std::string& host) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    // AI_ADDRCONFIG returns only the families configured on this host; AI_ALL has an effect only
    // together with AI_V4MAPPED.
    hints.ai_flags = AI_ALL | AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    if (m_disableAAAA) {
        KAVRO_LOG(LogLevelInfo, "Disabling AAAA DNS records");
        hints.ai_family = AF_INET;
    }

    addrinfo* list = nullptr;
    const int rc = getAddrInfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        m_lastError = Error(rc, gai_strerror(rc), kErrorTypeGeneral);
        m_lastError.warn("Failed to resolve host " + host + ": ");
        return boost::shared_ptr<ResolvedAddresses>();
    }

    // The list is handed to ResolvedAddresses and is not freed in this method.
    boost::shared_ptr<ResolvedAddresses> addresses = boost::make_shared<ResolvedAddresses>(list);
    addresses->logAllAddresses();
    return addresses;
}

}  // namespace Posix
}  // namespace Kavro
