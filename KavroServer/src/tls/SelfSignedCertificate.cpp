/*
 * Generates a fresh RSA key and a self-signed v3 certificate for localhost, then wraps both in
 * framework objects as a chain named "self-signed". Each OpenSSL object is held by a unique_ptr
 * with its matching free function. When check throws on a failed step, everything made so far is
 * released during unwinding. The certificate's subject and issuer are the same name, and it is
 * signed with its own key.
 */
#include "tls/SelfSignedCertificate.h"

#include "tls/TlsErrorText.h"

#include <Poco/Crypto/EVPPKey.h>
#include <Poco/Exception.h>

#include <boost/make_shared.hpp>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace
{
const unsigned kKeyBits = 2048;
const int kSerialBits = 128;
const long kValiditySeconds = 63072000; // 730 days

struct PkeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree
{
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct X509Free
{
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BnFree
{
    void operator()(BIGNUM* number) const { BN_free(number); }
};
struct ExtensionFree
{
    void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};

// The error text is read before the queue is cleared, so the message names this failure and later
// calls start with an empty queue.
[[noreturn]] void fail()
{
    const std::string text = lastTlsErrorText();
    ERR_clear_error();
    throw Poco::ApplicationException("Self-signed certificate generation failed: " + text);
}

void check(bool ok)
{
    if (!ok)
        fail();
}

std::unique_ptr<EVP_PKEY, PkeyFree> generateKey()
{
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    check(context != nullptr);
    check(EVP_PKEY_keygen_init(context.get()) == 1);
    check(EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), static_cast<int>(kKeyBits)) == 1);
    std::unique_ptr<BIGNUM, BnFree> exponent(BN_new());
    // RSA_F4 is the public exponent 65537.
    check(exponent && BN_set_word(exponent.get(), RSA_F4) == 1);
    check(EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent.get()) == 1);
    EVP_PKEY* key = nullptr;
    check(EVP_PKEY_generate(context.get(), &key) == 1 && key);
    return std::unique_ptr<EVP_PKEY, PkeyFree>(key);
}

void setRandomSerial(X509* certificate)
{
    // BN_new yields zero, so the loop below draws at least once and at most four times.
    std::unique_ptr<BIGNUM, BnFree> serial(BN_new());
    check(serial != nullptr);
    // Serial numbers must be positive: draw again on the (unlikely) zero.
    for (int draws = 0; draws < 4 && BN_is_zero(serial.get()); ++draws)
        check(BN_rand(serial.get(), kSerialBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1);
    // After four zero draws this check throws rather than writing a zero serial.
    check(!BN_is_zero(serial.get()));
    // Writes the value into the certificate's own serial number field.
    check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(certificate)) != nullptr);
}

void setName(X509* certificate)
{
    X509_NAME* name = X509_get_subject_name(certificate);
    const auto add = [name](const char* field, const char* value) {
        check(X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value), -1,
                                         -1, 0) == 1);
    };
    add("C", "US");
    add("O", "KavroServer");
    add("CN", "localhost");
    check(X509_set_issuer_name(certificate, name) == 1);
}

void addSubjectAltName(X509* certificate)
{
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The certificate is both issuer and subject of the extension context.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, ExtensionFree> extension(
        X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "DNS:localhost"));
    check(extension != nullptr);
    check(X509_add_ext(certificate, extension.get(), -1) == 1);
}
} // namespace

TLSCertificateChain makeSelfSignedChain()
{
    // Clears earlier errors so a failure message holds only this run's errors.
    ERR_clear_error();
    std::unique_ptr<EVP_PKEY, PkeyFree> key = generateKey();

    std::unique_ptr<X509, X509Free> certificate(X509_new());
    check(certificate != nullptr);
    check(X509_set_version(certificate.get(), 2) == 1); // v3: it carries an extension
    setRandomSerial(certificate.get());
    check(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0) != nullptr);
    // notBefore is now and notAfter is 63072000 seconds later, so the certificate is valid for two
    // years from generation.
    check(X509_gmtime_adj(X509_getm_notAfter(certificate.get()), kValiditySeconds) != nullptr);
    setName(certificate.get());
    check(X509_set_pubkey(certificate.get(), key.get()) == 1);
    addSubjectAltName(certificate.get());
    // X509_sign returns the signature size, so any positive value means success. Signing comes
    // last so that it covers the extension.
    check(X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0);

    // The key wrapper copies the key; the certificate wrapper takes ownership.
    auto rsaKey = boost::make_shared<Poco::Crypto::RSAKey>(Poco::Crypto::EVPPKey(key.get()));
    // release hands the certificate to the wrapper, so the unique_ptr no longer frees it.
    auto wrapped = boost::make_shared<Poco::Crypto::X509Certificate>(certificate.release());
    return TLSCertificateChain("self-signed", rsaKey, wrapped);
}
