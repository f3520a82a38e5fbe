#pragma once

#include <openssl/ssl.h>

// Every handshake sends the server certificate with its chain. When the
// configured certificate came without one, the TLS library searches the CA
// store for the chain on every handshake, which includes a scan of the
// system's CA directory. This searches once, now, and keeps what it finds
// (possibly nothing but the certificate itself), so that every handshake
// sends the same certificates as before without the search. A certificate
// configured with its chain is left as it is. Call once the context has its
// certificate and CA store, before it serves.
void settleServerChain(SSL_CTX* context);
