// The TLS set-up: CA file search, CA bundles, server contexts from chains and
// the client context.
#include "app/Resources.h"
#include "tls/TLSInitializer.h"
#include "tls_fixture.h"
#include "tls_test_support.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/TemporaryFile.h>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <thread>

namespace
{
using tls_test::ServerWithLog;
using tls_test::TestPki;

// Counts only the certificate entries in the context's OpenSSL verify store and skips every other
// object type, such as CRLs, so a test can compare store sizes before and after a bundle is added.
int storeCertificates(const Poco::Net::Context::Ptr& context)
{
    // The get0 call borrows the store's own stack, so nothing here frees it.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(context->sslContext()));
    int count = 0;
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
        if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509)
            ++count;
    return count;
}

// A client context with no CA location and no peer verification. Tests count its store from a
// known start, and test clients use it to reach a server whose certificate they could not verify.
Poco::Net::Context::Ptr emptyContext()
{
    return new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", Poco::Net::Context::VERIFY_NONE);
}

// Each search resumes one character past the last match, so overlapping matches count too: "aaa"
// holds "aa" twice.
int countOf(const std::string& text, const std::string& part)
{
    int n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// One handshake of a client with clientContext against serverContext; what
// inspect reads from the connected client, or "handshake failed: ...".
template <typename Inspect>
std::string clientHandshake(Poco::Net::Context::Ptr serverContext, Poco::Net::Context::Ptr clientContext,
                            Inspect inspect)
{
    // Port 0 lets the system pick a free port, which listener.address() reports to the client
    // below.
    Poco::Net::SecureServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0), 8, serverContext);
    // The accepting side runs on its own thread so the client on this thread has a live peer to
    // finish the handshake with.
    std::thread acceptor([&listener] {
        try
        {
            // Any Poco exception here, a failed handshake included, is swallowed. That way the
            // thread always ends and the join below returns, and the failure is reported from the
            // client side instead.
            Poco::Net::SecureStreamSocket accepted = listener.acceptConnection();
            accepted.setReceiveTimeout(Poco::Timespan(5, 0));
            accepted.completeHandshake();
            char byte;
            // Waits for a byte that is never sent. It returns when the client closes or the
            // 5-second timeout fires, which keeps the server end open while inspect runs.
            accepted.receiveBytes(&byte, 1);
        }
        catch (const Poco::Exception&)
        {
        }
    });
    std::string result;
    try
    {
        // A failure while connecting or inside inspect lands in the catch below and becomes the
        // "handshake failed: " text the callers test for.
        Poco::Net::SecureStreamSocket client(listener.address(), clientContext);
        client.setReceiveTimeout(Poco::Timespan(5, 0));
        result = inspect(client);
        // Closing lets the acceptor's receiveBytes return at once instead of waiting out its
        // timeout.
        client.close();
    }
    catch (const Poco::Exception& e)
    {
        result = "handshake failed: " + e.displayText();
    }
    // Joined on both paths so that listener, captured by reference, outlives the acceptor thread.
    acceptor.join();
    return result;
}

// The fingerprint of the certificate a TLS client receives from the context.
std::string servedFingerprint(Poco::Net::Context::Ptr serverContext)
{
    // The empty context verifies nothing, so any served certificate reaches the lambda, a
    // self-signed one included.
    return clientHandshake(serverContext, emptyContext(), [](Poco::Net::SecureStreamSocket& client) {
        return certificateFingerprint(client.peerCertificate());
    });
}

// "done" when a client that speaks no version above maxVersion (at security
// level 0, so the client rules nothing out itself) completes a handshake.
std::string oldClientHandshake(Poco::Net::Context::Ptr serverContext, int maxVersion)
{
    Poco::Net::Context::Ptr client = emptyContext();
    // Level 0 keeps the client's own security level from refusing old protocols, so a failed
    // handshake can only come from the server's floor.
    SSL_CTX_set_security_level(client->sslContext(), 0);
    // With the floor at TLS 1.0, the client offers TLS1_VERSION up to maxVersion. For example,
    // maxVersion TLS1_1_VERSION offers 1.0 and 1.1 only.
    SSL_CTX_set_min_proto_version(client->sslContext(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(client->sslContext(), maxVersion);
    return clientHandshake(serverContext, client, [](Poco::Net::SecureStreamSocket& socket) {
        // Forces the handshake now. When the server's floor is above maxVersion, this throws into
        // clientHandshake's catch.
        socket.completeHandshake();
        return std::string("done");
    });
}

using Settings = std::vector<std::pair<std::string, std::string>>;

// Leaves exactly the given protocol floor keys set under "openSSL.server.".
void setFloorKeys(const Settings& settings)
{
    // config() persists across cases and tests, so all three keys are cleared before any is set. A
    // key from an earlier case would otherwise change this case's floor.
    for (const char* key : {"requireTLSv1", "requireTLSv1_1", "requireTLSv1_2"})
        config().remove(std::string("openSSL.server.") + key);
    for (const auto& setting : settings)
        config().setString("openSSL.server." + setting.first, setting.second);
}

class TlsInitializerTest : public ServerWithLog
{
protected:
    // Each test starts with three empty probe directories a, b and c under the temporary root.
    void SetUp() override
    {
        ServerWithLog::SetUp();
        for (const char* sub : {"a", "b", "c"})
            Poco::File(m_probeRoot.path() + "/" + sub).createDirectories();
    }

    std::string probeDir(const std::string& sub) const { return m_probeRoot.path() + "/" + sub; }
    // The order a, b, c is the search order the CA tests rely on, where a later directory wins.
    std::vector<std::string> probeDirs() const { return {probeDir("a"), probeDir("b"), probeDir("c")}; }

    // The temporary path that holds the probe directories; Poco::TemporaryFile removes it when the
    // fixture is destroyed.
    Poco::TemporaryFile m_probeRoot;
};
} // namespace

// Each case empties the probe directories, writes its candidate files and resets the two keys. It
// then runs findCABundle with the "test.tls." prefix and checks which location ended in caConfig
// and whether caBundle received the built-in bundle.
TEST_F(TlsInitializerTest, CaSearchTable)
{
    // The built-in bundle that caBundle must equal whenever no file is configured or found.
    const std::string builtIn = Resources::get("cacert.pem");
    struct Case
    {
        const char* name;
        const char* configured;              // prefix + "caConfig" before the search; nullptr: absent
        std::vector<std::string> candidates; // "dir/file" under the probe root
        std::string expectedLocation;        // relative to the probe root unless configured
        bool expectBuiltIn;
    };
    const Case cases[] = {
        {"configured location is kept", "/configured/ca.pem", {"a/cacert.pem"}, "/configured/ca.pem", false},
        {"last directory wins", nullptr, {"a/cacert.pem", "b/ca-bundle.crt"}, "b/ca-bundle.crt", false},
        {"last name within a directory wins", nullptr, {"c/ca-bundle.pem", "c/ca-certificates.crt"},
         "c/ca-certificates.crt", false},
        {"other names are ignored", nullptr, {"a/roots.pem"}, "", true},
        {"nothing readable", nullptr, {}, "", true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        for (const char* sub : {"a", "b", "c"})
        {
            // Removing and recreating each directory empties it, so a file from an earlier case
            // cannot win this one.
            Poco::File(probeDir(sub)).remove(true);
            Poco::File(probeDir(sub)).createDirectories();
        }
        for (const std::string& candidate : c.candidates)
            tls_test::writeFile(m_probeRoot.path() + "/" + candidate, "x");
        // Both keys are cleared so the previous case's result is not read as a configured
        // location.
        config().remove("test.tls.caConfig");
        config().remove("test.tls.caBundle");
        if (c.configured)
            config().setString("test.tls.caConfig", c.configured);

        TLSInitializer initializer(probeDirs());
        initializer.findCABundle("test.tls.");

        // A configured value is compared as given and an empty one stays empty. A found one gains
        // the probe root, so "b/ca-bundle.crt" becomes root + "/b/ca-bundle.crt".
        const std::string expected =
            c.configured || c.expectedLocation.empty() ? c.expectedLocation : m_probeRoot.path() + "/" + c.expectedLocation;
        // getString without a default throws when the key is absent. This therefore also checks
        // that the search always sets caConfig, to an empty string when nothing is found.
        EXPECT_EQ(config().getString("test.tls.caConfig"), expected);
        EXPECT_EQ(config().has("test.tls.caBundle"), c.expectBuiltIn);
        if (c.expectBuiltIn)
        {
            EXPECT_EQ(config().getString("test.tls.caBundle"), builtIn);
        }
    }
}

TEST_F(TlsInitializerTest, BuiltInBundleIsTheLfOnlyRootStore)
{
    // The bundle must be non-empty, hold no CR, open with a comment line and carry more than 100
    // PEM certificates.
    const std::string bundle = TLSInitializer(probeDirs()).loadCaCertBundle();
    ASSERT_FALSE(bundle.empty());
    EXPECT_EQ(bundle.find('\r'), std::string::npos);
    EXPECT_EQ(bundle[0], '#');
    // Each BEGIN marker opens one certificate. The store must grow by exactly this count, so every
    // certificate must parse and no two in the bundle may be the same.
    const int certificates = countOf(bundle, "-----BEGIN CERTIFICATE-----");
    EXPECT_GT(certificates, 100);

    TLSInitializer initializer(probeDirs());
    auto context = emptyContext();
    const int before = storeCertificates(context);
    initializer.addCaBundleToContext(context, "openSSL.client.", bundle);
    EXPECT_EQ(storeCertificates(context) - before, certificates);
    // Cleared so that anything the second call logs shows up alone.
    capture->clear();

    // Adding the same bundle again adds nothing and says nothing.
    initializer.addCaBundleToContext(context, "openSSL.client.", bundle);
    EXPECT_EQ(storeCertificates(context) - before, certificates);
    EXPECT_TRUE(capture->texts().empty());
}

TEST_F(TlsInitializerTest, BundleReadingRules)
{
    TestPki pki;
    ASSERT_TRUE(pki.ok);
    ASSERT_TRUE(pki.makeServerCertificate("one", "one.test", true));
    ASSERT_TRUE(pki.makeServerCertificate("two", "two.test", true));
    const std::string one = tls_test::readFile(pki.certFile("one"));
    const std::string two = tls_test::readFile(pki.certFile("two"));
    TLSInitializer initializer(probeDirs());

    // CR LF line ends: no end line matches, nothing is added, nothing logged.
    std::string crlf;
    // Rewrites every LF as CR LF, keeping the certificate text otherwise intact.
    for (char ch : one + two)
        crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    // A fresh context, so the counts below are absolute rather than differences.
    auto context = emptyContext();
    capture->clear();
    initializer.addCaBundleToContext(context, "openSSL.client.", crlf);
    EXPECT_EQ(storeCertificates(context), 0);
    EXPECT_TRUE(capture->texts().empty());

    // A broken certificate between two good ones: reported, the next is still read.
    const std::string broken = "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
    // The leading comment and the trailing text add nothing. The broken block fails on its own
    // while both good certificates around it are stored, giving 2.
    initializer.addCaBundleToContext(context, "openSSL.client.", "# comment\n" + one + broken + two + "trailing text");
    EXPECT_EQ(storeCertificates(context), 2);
    // One failure line for the broken block, plus one line that quotes the block itself.
    EXPECT_EQ(logged("Failed to load CA bundle: could not add certificate: ").size(), 1u);
    EXPECT_EQ(logged("Invalid certificate follows:\n-----BEGIN CERTIFICATE-----\nnot base64").size(), 1u);

    capture->clear();
    initializer.addCaBundleToContext(context, "openSSL.client.", "");
    // An empty bundle produces exactly one log line and no other.
    EXPECT_EQ(capture->texts(), std::vector<std::string>{"CA bundle is empty; skipping"});
}

TEST_F(TlsInitializerTest, ServerContextFromChainAndProtocolFloor)
{
    TestPki pki;
    ASSERT_TRUE(pki.ok);
    ASSERT_TRUE(pki.makeServerCertificate("a", "a.test"));
    TLSInitializer initializer(probeDirs());
    // Before any install there is no server context, and defaultServerContext throws an
    // ApplicationException with this exact message.
    EXPECT_FALSE(initializer.serverInitialized());
    EXPECT_THROW(
        {
            try
            {
                initializer.defaultServerContext();
            }
            catch (const Poco::ApplicationException& e)
            {
                EXPECT_EQ(e.message(), "TLS server context is not initialized");
                // Rethrown so EXPECT_THROW still sees the exception type after the message is
                // checked.
                throw;
            }
        },
        Poco::ApplicationException);

    // A floor below TLS 1.2 takes this context to security level 0, where
    // OpenSSL 3 still signs TLS 1.0 and 1.1 handshakes; other floors keep
    // the library's level.
    const int libraryLevel = SSL_CTX_get_security_level(emptyContext()->sslContext());
    // The library's level must be above 0, or a lowered context could not be told apart from an
    // untouched one.
    ASSERT_GT(libraryLevel, 0);
    struct Case
    {
        Settings settings;
        int minimum;
        const char* warnedKey; // the key the start-up warning names; nullptr: no warning
    };
    // The expected floor is the newest version whose require key is true, and TLS 1.2 when none
    // is. For example, requireTLSv1 and requireTLSv1_1 both true give TLS 1.1, with the warning
    // naming requireTLSv1_1. A true requireTLSv1_2 keeps 1.2 and gives no warning.
    const Case cases[] = {
        {{}, TLS1_2_VERSION, nullptr},
        {{{"requireTLSv1", "true"}, {"requireTLSv1_2", "true"}}, TLS1_2_VERSION, nullptr},
        {{{"requireTLSv1_1", "true"}, {"requireTLSv1_2", "false"}}, TLS1_1_VERSION, "openSSL.server.requireTLSv1_1"},
        {{{"requireTLSv1", "true"}}, TLS1_VERSION, "openSSL.server.requireTLSv1"},
        {{{"requireTLSv1", "true"}, {"requireTLSv1_1", "true"}}, TLS1_1_VERSION, "openSSL.server.requireTLSv1_1"},
    };
    const std::string warning = " = true lowers the TLS floor";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.minimum);
        setFloorKeys(c.settings);
        // logged() returns every matching line so far. The counts taken before the install let the
        // checks below look only at this install.
        const std::size_t installedBefore = logged("TLS context initialized using self-signed certificate").size();
        const std::size_t warnedBefore = logged(warning).size();
        initializer.installCertificate(pki.chain("self-signed", "a", "a"));
        ASSERT_TRUE(initializer.serverInitialized());
        ASSERT_EQ(logged("TLS context initialized using self-signed certificate").size(), installedBefore + 1);
        SSL_CTX* context = initializer.defaultServerContext()->sslContext();
        EXPECT_EQ(SSL_CTX_get_min_proto_version(context), c.minimum);
        EXPECT_EQ(SSL_CTX_get_max_proto_version(context), 0); // no ceiling: TLS 1.3 stays
        // The level drops to 0 exactly in the cases that warn, which are those with a floor below
        // TLS 1.2.
        EXPECT_EQ(SSL_CTX_get_security_level(context), c.warnedKey ? 0 : libraryLevel);
        const std::vector<std::string> warned = logged(warning);
        ASSERT_EQ(warned.size(), warnedBefore + (c.warnedKey ? 1 : 0));
        if (c.warnedKey)
        {
            // rfind at position 0 returns 0 only when the message starts with the key followed by
            // the warning text.
            EXPECT_EQ(warned.back().rfind(std::string(c.warnedKey) + warning, 0), 0u) << warned.back();
        }
    }
    // The same chain is installed once in each of the five cases, so the same fingerprint is
    // logged five times.
    EXPECT_EQ(logged("TLS context initialized using self-signed certificate <" + pki.opensslFingerprint("a") + ">").size(),
              5u);

    // The cipher list keys: "cypherList" replaces "cipherList", and the
    // default list offers no 3DES.
    auto cipherNames = [&initializer] {
        // Each name is followed by a space, so a search with a trailing space matches whole names
        // only. "AES128-SHA " does not match inside "AES128-SHA256".
        std::string names;
        STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(initializer.defaultServerContext()->sslContext());
        for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i)
            names += std::string(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i))) + " ";
        return names;
    };
    EXPECT_EQ(cipherNames().find("DES-CBC3"), std::string::npos);
    EXPECT_NE(cipherNames().find("ECDHE-RSA-AES128-GCM-SHA256 "), std::string::npos);
    // Both keys are set before the reinstall rebuilds the context. The served list shows that
    // cypherList took effect and cipherList did not.
    config().setString("openSSL.server.cipherList", "AES128-SHA");
    config().setString("openSSL.server.cypherList", "AES256-SHA");
    initializer.installCertificate(pki.chain("self-signed", "a", "a"));
    EXPECT_NE(cipherNames().find("AES256-SHA "), std::string::npos);
    EXPECT_EQ(cipherNames().find("AES128-SHA "), std::string::npos);
}

TEST_F(TlsInitializerTest, LoweredFloorReallyAcceptsOldClients)
{
    TestPki pki;
    ASSERT_TRUE(pki.ok);
    ASSERT_TRUE(pki.makeServerCertificate("a", "a.test"));
    TLSInitializer initializer(probeDirs());
    // (settings, the oldest client version the context completes a handshake with)
    const std::pair<Settings, int> cases[] = {
        {{}, TLS1_2_VERSION},
        {{{"requireTLSv1_1", "true"}}, TLS1_1_VERSION},
        {{{"requireTLSv1", "true"}, {"requireTLSv1_2", "false"}}, TLS1_VERSION},
    };
    // For each setting, the context is rebuilt and probed by clients capped at TLS 1.0, 1.1 and
    // 1.2. With a TLS 1.1 floor, the 1.0 client fails and the 1.1 and 1.2 clients finish.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.second);
        setFloorKeys(c.first);
        initializer.installCertificate(pki.chain("self-signed", "a", "a"));
        for (int version : {TLS1_VERSION, TLS1_1_VERSION, TLS1_2_VERSION})
        {
            SCOPED_TRACE(version);
            const std::string outcome = oldClientHandshake(initializer.defaultServerContext(), version);
            // OpenSSL's version constants grow with the protocol version, so >= compares protocol
            // versions.
            if (version >= c.second)
                EXPECT_EQ(outcome, "done");
            else
                EXPECT_EQ(outcome.rfind("handshake failed: ", 0), 0u) << outcome;
        }
    }
}

TEST_F(TlsInitializerTest, MismatchedKeyKeepsTheServedCertificate)
{
    TestPki pki;
    ASSERT_TRUE(pki.ok);
    ASSERT_TRUE(pki.makeServerCertificate("a", "a.test"));
    ASSERT_TRUE(pki.makeServerCertificate("b", "b.test"));
    TLSInitializer initializer(probeDirs());

    initializer.installCertificate(pki.chain("self-signed", "a", "a"));
    ASSERT_TRUE(initializer.serverInitialized());
    const std::string served = servedFingerprint(initializer.defaultServerContext());
    EXPECT_EQ(served, pki.opensslFingerprint("a"));

    capture->clear();
    // Installing fails, logs one failure line and no success line. The previous context stays
    // installed and keeps serving certificate a.
    initializer.installCertificate(pki.chain("LetsEncrypt", "b", "a")); // key of b, certificate of a
    EXPECT_EQ(logged("Failed to initialize TLS context: ").size(), 1u);
    EXPECT_TRUE(logged("TLS context initialized").empty());
    EXPECT_TRUE(initializer.serverInitialized());
    EXPECT_EQ(servedFingerprint(initializer.defaultServerContext()), served);

    // A matching chain replaces it; the chain's intermediate is sent along.
    initializer.installCertificate(TLSCertificateChain(
        "LetsEncrypt", boost::make_shared<Poco::Crypto::RSAKey>("", pki.keyFile("b")),
        boost::make_shared<Poco::Crypto::X509Certificate>(pki.certFile("b")),
        boost::make_shared<Poco::Crypto::X509Certificate>(pki.caFile())));
    EXPECT_EQ(servedFingerprint(initializer.defaultServerContext()), pki.opensslFingerprint("b"));
}

TEST_F(TlsInitializerTest, LocalCertificateNeedsAKeyFile)
{
    TLSInitializer initializer(probeDirs());
    config().remove("openSSL.server.privateKeyFile");
    // Without privateKeyFile the local install throws and leaves no server context behind.
    EXPECT_THROW(initializer.installLocalCertificate(), Poco::ApplicationException);
    EXPECT_FALSE(initializer.serverInitialized());
}

TEST_F(TlsInitializerTest, ClientContextIsPreparedOnceAndBundlesAddNothingTwice)
{
    TestPki pki;
    ASSERT_TRUE(pki.ok);
    // The client keys are removed so the defaults that defaultClientContext writes can be
    // observed.
    for (const char* key : {"caConfig", "caBundle", "verificationMode", "extendedVerification", "requireTLSv1_2"})
        config().remove(std::string("openSSL.client.") + key);
    TLSInitializer initializer(probeDirs());

    auto context = initializer.defaultClientContext();
    // The probe directories are empty, so the search finds nothing, caConfig stays empty and
    // caBundle holds the built-in bundle.
    EXPECT_EQ(config().getString("openSSL.client.caConfig"), "");
    EXPECT_EQ(config().getString("openSSL.client.caBundle"), initializer.loadCaCertBundle());
    EXPECT_EQ(config().getString("openSSL.client.verificationMode"), "relaxed");
    EXPECT_TRUE(config().getBool("openSSL.client.extendedVerification"));
    EXPECT_TRUE(config().getBool("openSSL.client.requireTLSv1_2"));
    EXPECT_EQ(config().getString("openSSL.client.privateKeyPassphraseHandler.name"), "KeyFileHandler");
    EXPECT_EQ(config().getString("openSSL.client.invalidCertificateHandler.name"), "RejectCertificateHandler");
    const int first = storeCertificates(context);

    // A second call neither searches again nor adds a certificate twice;
    // what the bundle gained since is added.
    tls_test::writeFile(probeDir("a") + "/cacert.pem", "x");
    EXPECT_EQ(storeCertificates(initializer.defaultClientContext()), first);
    EXPECT_EQ(config().getString("openSSL.client.caConfig"), "");
    // Appending the test CA to caBundle makes the next call add exactly that one certificate,
    // first + 1. The call after it adds nothing.
    config().setString("openSSL.client.caBundle", config().getString("openSSL.client.caBundle") +
                                                      tls_test::readFile(pki.caFile()));
    EXPECT_EQ(storeCertificates(initializer.defaultClientContext()), first + 1);
    EXPECT_EQ(storeCertificates(initializer.defaultClientContext()), first + 1);
}
