// The self-signed certificate: its fields, and what a TLS client sees once
// it is installed in the server context.
#include "tls/SelfSignedCertificate.h"
#include "tls/TLSInitializer.h"
#include "tls_fixture.h"
#include "tls_probe.h"

#include <Poco/Crypto/EVPPKey.h>
#include <Poco/TemporaryFile.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace
{
// Returns the exact bytes of the first entry for nid, using the ASN.1 length rather than a
// terminator, or "(none)" when the name has no such entry.
std::string nameEntry(const X509_NAME* name, int nid)
{
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0)
        return "(none)";
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                       static_cast<std::size_t>(ASN1_STRING_length(data)));
}

struct BnFree
{
    // Deleter so a unique_ptr frees the BIGNUM with BN_free.
    void operator()(BIGNUM* n) const { BN_free(n); }
};

std::unique_ptr<BIGNUM, BnFree> serialOf(const X509* certificate)
{
    // With a null target, ASN1_INTEGER_to_BN allocates a new BIGNUM, which the returned unique_ptr
    // owns.
    return std::unique_ptr<BIGNUM, BnFree>(ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr));
}

std::string dnsNames(X509* certificate)
{
    std::string names;
    // Decodes a copy of the subject alternative name extension, or returns null when there is
    // none. The loop condition guards the null case, and only DNS entries are kept, each followed
    // by ";", giving "localhost;".
    auto* list = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; list && i < sk_GENERAL_NAME_num(list); ++i)
    {
        const GENERAL_NAME* entry = sk_GENERAL_NAME_value(list, i);
        if (entry->type == GEN_DNS)
            names += std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(entry->d.dNSName))) + ";";
    }
    GENERAL_NAMES_free(list);
    return names;
}

// Checks the fields the self-signed certificate must carry.
void expectSelfSignedFields(const Poco::Crypto::X509Certificate& wrapped)
{
    // The OpenSSL getters used below take a non-const X509.
    X509* certificate = const_cast<X509*>(wrapped.certificate());
    const X509_NAME* subject = X509_get_subject_name(certificate);
    EXPECT_EQ(nameEntry(subject, NID_commonName), "localhost");
    EXPECT_EQ(nameEntry(subject, NID_organizationName), "KavroServer");
    EXPECT_EQ(nameEntry(subject, NID_countryName), "US");
    // Subject and issuer names match, so the certificate is issued by itself.
    EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(certificate)), 0);
    EXPECT_EQ(X509_get_signature_nid(certificate), NID_sha256WithRSAEncryption);
    EXPECT_EQ(dnsNames(certificate), "localhost;");
    const auto serial = serialOf(certificate);
    EXPECT_FALSE(BN_is_negative(serial.get()));
    // The serial must be a non-negative number of at most 128 bits.
    EXPECT_LE(BN_num_bits(serial.get()), 128);
    // A random 128-bit number has fewer than 100 bits with chance 2^-28.
    EXPECT_GT(BN_num_bits(serial.get()), 100);
}

using InstalledSelfSigned = tls_test::ServerWithLog;
} // namespace

TEST(SelfSignedCertificate, FieldsKeyAndValidity)
{
    const TLSCertificateChain chain = makeSelfSignedChain();
    EXPECT_EQ(chain.description(), "self-signed");
    EXPECT_TRUE(chain.isSelfSigned());
    ASSERT_TRUE(chain.isValid());
    EXPECT_FALSE(chain.isExpired());
    EXPECT_FALSE(chain.hasIntermediate());
    expectSelfSignedFields(*chain.certificate());

    X509* certificate = const_cast<X509*>(chain.certificate()->certificate());
    int days = 0;
    int seconds = 0;
    // ASN1_TIME_diff splits the validity span into whole days plus seconds. A result of 730 days
    // and 0 seconds means notAfter is exactly 730 days after notBefore.
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate), X509_get0_notAfter(certificate)), 1);
    EXPECT_EQ(days, 730);
    EXPECT_EQ(seconds, 0);
    EXPECT_LE(std::abs(X509_cmp_current_time(X509_get0_notBefore(certificate))), 1);

    // Wraps the chain's private key so the OpenSSL key calls below can take it.
    Poco::Crypto::EVPPKey key(chain.privateKey().get());
    EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
    BIGNUM* exponent = nullptr;
    // Reads the RSA public exponent as a new BIGNUM, which is freed after the comparison.
    ASSERT_EQ(EVP_PKEY_get_bn_param(key, "e", &exponent), 1);
    EXPECT_EQ(BN_get_word(exponent), 65537u);
    BN_free(exponent);
    // The key must match the certificate, and the certificate's signature must verify with its own
    // public key.
    EXPECT_EQ(X509_check_private_key(certificate, key), 1);
    EXPECT_EQ(X509_verify(certificate, X509_get0_pubkey(certificate)), 1);

    // Every certificate gets its own serial number and key.
    const TLSCertificateChain second = makeSelfSignedChain();
    // Two calls must give different serial numbers and different fingerprints.
    EXPECT_NE(BN_cmp(serialOf(certificate).get(), serialOf(second.certificate()->certificate()).get()), 0);
    EXPECT_NE(chain.fingerprint(), second.fingerprint());
}

TEST_F(InstalledSelfSigned, IsWhatATlsClientSees)
{
    const TLSCertificateChain chain = makeSelfSignedChain();
    // Installs into the process-wide initializer, which must log the chain's fingerprint exactly
    // once.
    TLSInitializer::instance().installCertificate(chain);
    ASSERT_TRUE(TLSInitializer::instance().serverInitialized());
    EXPECT_EQ(logged("TLS context initialized using self-signed certificate <" + chain.fingerprint() + ">").size(), 1u);

    Poco::TemporaryFile dir;
    dir.createDirectories();
    tls_test::ServerContextListener listener;
    // Exactly one certificate is seen, so no chain certificate travels with the self-signed one,
    // and it carries the same fingerprint and fields.
    const auto seen = tls_test::peerChain(dir.path(), listener.port());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(certificateFingerprint(seen[0]), chain.fingerprint());
    expectSelfSignedFields(seen[0]);
}
