// The server certificate's chain, settled once: handshakes send the same
// certificates as when the TLS library searched the CA store on each one.
#include "tls/ServerChain.h"
#include "tls_test_support.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace
{
// Deleters so the unique_ptr aliases below free contexts and connections with the OpenSSL calls.
struct CtxFree
{
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslFree
{
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using Ctx = std::unique_ptr<SSL_CTX, CtxFree>;
using Ssl = std::unique_ptr<SSL, SslFree>;

// How the server's certificate is configured.
enum class Configured
{
    CertificateOnly, // its issuer is in the CA store
    SelfSigned,      // nothing to find
    WithChain,       // the issuer given as its chain
    IssuerUnknown,   // signed by a CA the store lacks
};

Ctx serverContext(const tls_test::TestPki& pki, Configured how)
{
    // Only the self-signed case loads the "self" files; every other case serves the CA-signed
    // "server" certificate.
    Ctx context(SSL_CTX_new(TLS_server_method()));
    const std::string name = how == Configured::SelfSigned ? "self" : "server";
    EXPECT_EQ(SSL_CTX_use_certificate_file(context.get(), pki.certFile(name).c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(context.get(), pki.keyFile(name).c_str(), SSL_FILETYPE_PEM), 1);
    if (how != Configured::IssuerUnknown)
    {
        // The CA file goes into the verify store, which is where OpenSSL looks for the issuer when
        // no chain is configured. IssuerUnknown skips this step.
        EXPECT_EQ(SSL_CTX_load_verify_locations(context.get(), pki.caFile().c_str(), nullptr), 1);
    }
    if (how == Configured::WithChain)
    {
        FILE* file = std::fopen(pki.caFile().c_str(), "r");
        X509* issuer = file ? PEM_read_X509(file, nullptr, nullptr, nullptr) : nullptr;
        if (file)
            std::fclose(file);
        // On success, add0 hands ownership of issuer to the context, so it is not freed here.
        EXPECT_TRUE(issuer && SSL_CTX_add0_chain_cert(context.get(), issuer) == 1);
    }
    return context;
}

// The subjects of the certificates a client receives in a handshake with
// a server on the context, in memory.
std::vector<std::string> certificatesSent(SSL_CTX* server, int version)
{
    Ctx clientContext(SSL_CTX_new(TLS_client_method()));
    // Setting the minimum and maximum to the same value pins the client to exactly that version.
    SSL_CTX_set_min_proto_version(clientContext.get(), version);
    SSL_CTX_set_max_proto_version(clientContext.get(), version);
    Ssl client(SSL_new(clientContext.get()));
    Ssl serving(SSL_new(server));
    BIO* clientSide = nullptr;
    BIO* serverSide = nullptr;
    // Two connected in-memory BIOs; the size 0 takes the default buffer. SSL_set_bio gives each
    // SSL its side, which is freed along with the SSL.
    BIO_new_bio_pair(&clientSide, 0, &serverSide, 0);
    SSL_set_bio(client.get(), clientSide, clientSide);
    SSL_set_bio(serving.get(), serverSide, serverSide);
    SSL_set_connect_state(client.get());
    SSL_set_accept_state(serving.get());
    // Alternating handshake steps pass messages through the pair, and 20 rounds bound the loop if
    // the handshake stalls. The client context never turns on verification, so an unverifiable
    // server chain does not stop it.
    for (int i = 0; i < 20 && !(SSL_is_init_finished(client.get()) && SSL_is_init_finished(serving.get())); ++i)
    {
        SSL_do_handshake(client.get());
        SSL_do_handshake(serving.get());
    }
    std::vector<std::string> subjects;
    // An unfinished handshake yields an empty list, which matches no expected case.
    if (!SSL_is_init_finished(client.get()))
        return subjects;
    // On the client side this stack starts with the server's own certificate, so the leaf subject
    // comes first.
    STACK_OF(X509)* chain = SSL_get_peer_cert_chain(client.get());
    for (int i = 0; i < sk_X509_num(chain); ++i)
    {
        char text[256] = {};
        // The one-line form is "/CN=...", which matches leaf and ca above.
        X509_NAME_oneline(X509_get_subject_name(sk_X509_value(chain, i)), text, sizeof text);
        subjects.emplace_back(text);
    }
    return subjects;
}

// For each setup and for TLS 1.2 and 1.3, a context as configured and one passed through
// settleServerChain must send the same subjects, in the same order.
TEST(ServerChain, HandshakesSendTheCertificatesTheyWouldHaveFoundAndTheSearchIsDoneOnce)
{
    tls_test::TestPki pki;
    ASSERT_TRUE(pki.ok);
    ASSERT_TRUE(pki.makeServerCertificate("server", "localhost"));
    ASSERT_TRUE(pki.makeServerCertificate("self", "localhost", true));
    const std::string leaf = "/CN=localhost";
    const std::string ca = "/CN=KavroTestCA";
    struct Case
    {
        const char* name;
        Configured how;
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {"issuer in the CA store", Configured::CertificateOnly, {leaf, ca}},
        {"self-signed", Configured::SelfSigned, {leaf}},
        {"configured with its chain", Configured::WithChain, {leaf, ca}},
        {"issuer unknown", Configured::IssuerUnknown, {leaf}},
    };
    for (const Case& c : cases)
    {
        for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION})
        {
            SCOPED_TRACE(std::string(c.name) + (version == TLS1_3_VERSION ? ", TLS 1.3" : ", TLS 1.2"));
            Ctx searching = serverContext(pki, c.how);
            Ctx settled = serverContext(pki, c.how);
            settleServerChain(settled.get());
            EXPECT_EQ(certificatesSent(searching.get(), version), c.sent);
            EXPECT_EQ(certificatesSent(settled.get(), version), c.sent);

            // Settled: the chain is the context's own, so no handshake searches.
            STACK_OF(X509)* chain = nullptr;
            STACK_OF(X509)* extra = nullptr;
            SSL_CTX_get0_chain_certs(settled.get(), &chain);
            SSL_CTX_get_extra_chain_certs_only(settled.get(), &extra);
            // Passes when either the context's chain or its extra chain certificates are set after
            // settling.
            EXPECT_TRUE(chain || extra);
        }
    }
}
} // namespace
