// Process-wide client TLS for the load client: when switched on, every TCP
// connection made by Socket::connectTcp speaks TLS (no certificate checks;
// the peer is a local benchmark server) with AES-128-GCM.
#pragma once

#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace kavro_load
{
// version: "1.2" (ECDHE-RSA-AES128-GCM-SHA256) or "1.3" (TLS_AES_128_GCM_SHA256).
void enableClientTls(const std::string& version);
// The client context, or null when TLS is off.
SSL_CTX* clientTlsContext();
} // namespace kavro_load
