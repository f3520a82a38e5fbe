// The certificate chain value.
#include "tls/TLSCertificateChain.h"
#include "tls_test_support.h"

#include <Poco/Exception.h>

// An empty chain is not valid and counts as expired. Its fingerprint throws, because there is no
// certificate.
TEST(TlsCertificateChain, EmptyAndPartialChains)
{
    const TLSCertificateChain empty("undefined");
    EXPECT_FALSE(empty.isValid());
    EXPECT_TRUE(empty.isExpired());
    EXPECT_FALSE(empty.hasIntermediate());
    EXPECT_THROW(empty.fingerprint(), Poco::NullPointerException);

    tls_test::TestPki pki;
    ASSERT_TRUE(pki.ok);
    ASSERT_TRUE(pki.makeServerCertificate("a", "a.test"));
    // A certificate without a key is not a valid chain. It is not expired either, which shows that
    // expiry depends on the certificate alone.
    const TLSCertificateChain certificateOnly(
        "self-signed", TLSCertificateChain::KeyPtr(),
        boost::make_shared<Poco::Crypto::X509Certificate>(pki.certFile("a")));
    EXPECT_FALSE(certificateOnly.isValid());
    EXPECT_FALSE(certificateOnly.isExpired());

    const TLSCertificateChain full = pki.chain("self-signed", "a", "a");
    EXPECT_TRUE(full.isValid());
    EXPECT_FALSE(full.isExpired());
    EXPECT_TRUE(full.isSelfSigned());
    EXPECT_EQ(full.fingerprint(), pki.opensslFingerprint("a"));
    // 59 characters is 20 bytes in the form checked below: 20 pairs of hex digits plus 19 colons.
    EXPECT_EQ(full.fingerprint().size(), 59u);

    // Assignment replaces the origin too; copies share the objects.
    TLSCertificateChain copy("LetsEncrypt");
    EXPECT_FALSE(copy.isSelfSigned());
    copy = full;
    EXPECT_TRUE(copy.isSelfSigned());
    // Both chains hold the same certificate pointer.
    EXPECT_EQ(copy.certificate().get(), full.certificate().get());
    // isSelfSigned follows the origin given, even though the intermediate here is the chain's own
    // certificate.
    copy = TLSCertificateChain("LetsEncrypt", full.privateKey(), full.certificate(), full.certificate());
    EXPECT_FALSE(copy.isSelfSigned());
    EXPECT_TRUE(copy.hasIntermediate());
}

TEST(TlsCertificateChain, FingerprintText)
{
    // Each byte becomes two lowercase hex digits, separated by colons. The length limits how many
    // bytes are read, and 0 gives "".
    const unsigned char digest[] = {0x0a, 0xff, 0x00, 0x9b};
    EXPECT_EQ(fingerprintText(digest, 4), "0a:ff:00:9b");
    EXPECT_EQ(fingerprintText(digest, 1), "0a");
    EXPECT_EQ(fingerprintText(digest, 0), "");
}
