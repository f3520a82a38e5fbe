/*
 * Derives the lowest accepted TLS version from configuration keys, applies it to an OpenSSL server
 * context, and words the start-up warning for a lowered floor.
 */
#include "tls/ProtocolFloor.h"

#include "tls/TlsErrorText.h"

#include <Poco/Net/SSLException.h>

#include <openssl/err.h>

ProtocolFloor protocolFloorFrom(const Poco::Util::AbstractConfiguration& config, const std::string& prefix)
{
    ProtocolFloor floor;
    // requireTLSv1_2 wins over the lowering keys. TLS 1.1 is checked before TLS 1.0, so with both
    // set the floor is TLS 1.1.
    if (config.getBool(prefix + "requireTLSv1_2", false))
        return floor;
    for (const auto& lowered : {std::make_pair("requireTLSv1_1", TLS1_1_VERSION), std::make_pair("requireTLSv1", TLS1_VERSION)})
    {
        if (config.getBool(prefix + lowered.first, false))
        {
            floor.minimumVersion = lowered.second;
            floor.loweredBy = prefix + lowered.first;
            return floor;
        }
    }
    return floor;
}

void applyProtocolFloor(SSL_CTX* context, const ProtocolFloor& floor)
{
    // Clearing first makes the error text describe only this call's failure.
    ERR_clear_error();
    if (SSL_CTX_set_min_proto_version(context, floor.minimumVersion) != 1)
        throw Poco::Net::SSLContextException("cannot set the lowest TLS version", lastTlsErrorText());
    if (floor.belowTls12())
        SSL_CTX_set_security_level(context, 0);
}

std::string protocolFloorWarning(const ProtocolFloor& floor)
{
    // Any other lowered floor reaching here is TLS 1.1.
    const std::string accepted = floor.minimumVersion == TLS1_VERSION ? "TLS 1.0 and 1.1" : "TLS 1.1";
    return floor.loweredBy + " = true lowers the TLS floor: " + accepted +
           " clients are accepted, and the server context runs at OpenSSL security level 0 "
           "(no lowest strength for keys and signatures)";
}
