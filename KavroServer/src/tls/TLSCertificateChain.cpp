/*
 * Holds a server certificate with its key, optional intermediate and origin text, and derives
 * facts from them: whether it is complete, whether it has expired against the current time, where
 * it came from, and a SHA-1 fingerprint written as colon-separated lowercase hex.
 */
#include "tls/TLSCertificateChain.h"

#include <Poco/Exception.h>
#include <Poco/Timestamp.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>

TLSCertificateChain::TLSCertificateChain(const std::string& description) : m_description(description)
{
}

TLSCertificateChain::TLSCertificateChain(const std::string& description, KeyPtr privateKey, CertificatePtr certificate)
    : m_description(description), m_privateKey(std::move(privateKey)), m_certificate(std::move(certificate))
{
}

TLSCertificateChain::TLSCertificateChain(const std::string& description, KeyPtr privateKey, CertificatePtr certificate,
                                         CertificatePtr intermediate)
    : m_description(description), m_privateKey(std::move(privateKey)), m_certificate(std::move(certificate)),
      m_intermediate(std::move(intermediate))
{
}

bool TLSCertificateChain::isValid() const
{
    // Checks presence only; whether the key belongs to the certificate is not examined here.
    return m_certificate && m_privateKey;
}

bool TLSCertificateChain::isExpired() const
{
    if (!m_certificate)
        return true;
    // Poco::Timestamp() is the current instant, so a certificate whose end of validity equals this
    // instant already counts as expired.
    return Poco::Timestamp() >= m_certificate->expiresOn().timestamp();
}

bool TLSCertificateChain::isSelfSigned() const
{
    return m_description == "self-signed";
}

std::string TLSCertificateChain::fingerprint() const
{
    if (!m_certificate)
        throw Poco::NullPointerException("certificate chain without a certificate");
    return certificateFingerprint(*m_certificate);
}

std::string certificateFingerprint(const Poco::Crypto::X509Certificate& certificate)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    // The digest is looked up by name; a library without SHA-1 ends in the same exception as a
    // failed digest.
    const EVP_MD* sha1 = EVP_get_digestbyname("sha1");
    if (!sha1 || X509_digest(certificate.certificate(), sha1, digest, &length) != 1)
        throw Poco::SystemException("cannot compute the certificate fingerprint");
    return fingerprintText(digest, length);
}

std::string fingerprintText(const unsigned char* digest, unsigned length)
{
    std::string text;
    // Each byte takes two hex digits and at most one separator, so three per byte is enough; a
    // 20-byte SHA-1 digest gives 59 characters.
    text.reserve(length * 3);
    for (unsigned i = 0; i < length; ++i)
    {
        char pair[3];
        // The buffer holds two digits and the terminator; the bytes {0x0a, 0xff} come out as
        // "0a:ff".
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        if (i > 0)
            text += ':';
        text += pair;
    }
    return text;
}
