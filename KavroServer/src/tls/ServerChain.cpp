#include "tls/ServerChain.h"

#include <openssl/err.h>

void settleServerChain(SSL_CTX* context)
{
    if (!SSL_CTX_get0_certificate(context))
        return;
    STACK_OF(X509)* chain = nullptr;
    STACK_OF(X509)* extra = nullptr;
    SSL_CTX_get0_chain_certs(context, &chain);
    SSL_CTX_get_extra_chain_certs_only(context, &extra);
    if (chain || extra)
        return;
    // A chain that cannot be completed is kept as far as it goes, as the
    // handshake's own search would send it; a chain the library refuses
    // leaves the context to search as before.
    SSL_CTX_build_cert_chain(context, SSL_BUILD_CHAIN_FLAG_IGNORE_ERROR | SSL_BUILD_CHAIN_FLAG_CLEAR_ERROR);
    ERR_clear_error();
}
