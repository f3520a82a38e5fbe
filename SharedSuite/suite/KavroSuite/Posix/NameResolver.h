#pragma once

#include "KavroSuite/INameResolver.h"

namespace Kavro {
namespace Posix {

// Name resolution with getaddrinfo (stream sockets over TCP, IPv4 and IPv6 unless AAAA
// records are disabled).
class NameResolver : public INameResolver {
public:
    boost::shared_ptr<ResolvedAddresses> resolveHost(const std::string& host) override;
};

}  // namespace Posix
}  // namespace Kavro
