/*
 * Builds one process-wide OpenSSL client context on the first call, with certificate verification
 * off. The protocol is pinned either to TLS 1.2 with two ECDHE AES-128-GCM suites, or to a TLS 1.3
 * minimum with one suite. clientTlsContext hands this context out, and it stays null until
 * enabling succeeds.
 */
#include "ClientTls.h"

#include <openssl/ssl.h>

#include <stdexcept>

namespace kavro_load
{
namespace
{
SSL_CTX* g_context = nullptr;
}

void enableClientTls(const std::string& version)
{
    // Once a context exists, later calls return at once even when they name another version, so
    // the first version wins.
    if (g_context)
        return;
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context)
        throw std::runtime_error("SSL_CTX_new failed");
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    bool ok = false;
    if (version == "1.2")
        ok = SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 &&
             SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION) == 1 &&
             SSL_CTX_set_cipher_list(context, "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256") == 1;
    else if (version == "1.3")
        ok = SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) == 1 &&
             SSL_CTX_set_ciphersuites(context, "TLS_AES_128_GCM_SHA256") == 1;
    // Any version string other than "1.2" or "1.3", or any failed setter, leaves ok false; the
    // context is freed so that g_context stays null.
    if (!ok)
    {
        SSL_CTX_free(context);
        throw std::invalid_argument("--tls takes 1.2 or 1.3");
    }
    g_context = context; // lives as long as the process
}

SSL_CTX* clientTlsContext()
{
    return g_context;
}
} // namespace kavro_load
