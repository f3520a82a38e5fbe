#pragma once

#include <Poco/Util/AbstractConfiguration.h>

#include <openssl/ssl.h>

#include <string>

// The lowest TLS version a server context accepts. TLS 1.2 unless the
// configuration lowers it on purpose with "requireTLSv1_1" or "requireTLSv1"
// (and does not ask for "requireTLSv1_2"), highest requirement first.
struct ProtocolFloor
{
    // OpenSSL's version number of the floor: TLS1_VERSION, TLS1_1_VERSION
    // or TLS1_2_VERSION.
    int minimumVersion = TLS1_2_VERSION;
    // The full key that lowered the floor below TLS 1.2; empty otherwise.
    std::string loweredBy;

    bool belowTls12() const { return !loweredBy.empty(); }
};

// The floor the "require" keys under prefix ask for.
ProtocolFloor protocolFloorFrom(const Poco::Util::AbstractConfiguration& config, const std::string& prefix);

// Sets the context's lowest protocol version. A floor below TLS 1.2 also
// sets this context's security level to 0: OpenSSL 3 refuses the MD5-SHA1
// handshake signatures of TLS 1.0 and 1.1 at every higher level, so the
// lowered floor would otherwise end each old handshake with an internal
// error. Other contexts keep the library's level. Throws
// Poco::Net::SSLContextException when the library refuses the version.
void applyProtocolFloor(SSL_CTX* context, const ProtocolFloor& floor);

// The start-up warning for a floor below TLS 1.2, naming the key that set it.
std::string protocolFloorWarning(const ProtocolFloor& floor);
