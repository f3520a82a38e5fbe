#pragma once

#include "tls/TLSCertificateChain.h"

// A fresh self-signed server certificate described "self-signed": a new
// 2048-bit RSA key (exponent 65537), a random 128-bit serial number, valid
// from now for 730 days, subject and issuer C=US, O=KavroServer,
// CN=localhost, a subjectAltName for the DNS name localhost, signed with
// SHA-256. Throws Poco::ApplicationException when the TLS library fails.
TLSCertificateChain makeSelfSignedChain();
