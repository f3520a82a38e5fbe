#pragma once

#include <Poco/Crypto/RSAKey.h>
#include <Poco/Crypto/X509Certificate.h>

#include <boost/shared_ptr.hpp>

#include <string>

// A server certificate ready to be installed: private key, certificate, an
// optional intermediate certificate sent along with it, and a short text
// saying where it came from ("self-signed", "LetsEncrypt", "undefined").
// Copies share the key and certificate objects.
class TLSCertificateChain
{
public:
    using KeyPtr = boost::shared_ptr<Poco::Crypto::RSAKey>;
    using CertificatePtr = boost::shared_ptr<Poco::Crypto::X509Certificate>;

    explicit TLSCertificateChain(const std::string& description);
    TLSCertificateChain(const std::string& description, KeyPtr privateKey, CertificatePtr certificate);
    TLSCertificateChain(const std::string& description, KeyPtr privateKey, CertificatePtr certificate,
                        CertificatePtr intermediate);

    const std::string& description() const { return m_description; }
    const KeyPtr& privateKey() const { return m_privateKey; }
    const CertificatePtr& certificate() const { return m_certificate; }
    const CertificatePtr& intermediateCertificate() const { return m_intermediate; }

    bool hasIntermediate() const { return static_cast<bool>(m_intermediate); }
    // Both a certificate and its key are present.
    bool isValid() const;
    // No certificate, or the current time is at or after its end of validity.
    bool isExpired() const;
    // The origin says "self-signed"; the certificate itself is not examined.
    bool isSelfSigned() const;
    // SHA-1 of the certificate's DER form as lowercase hex byte pairs joined
    // by ":". Requires a certificate (Poco::NullPointerException otherwise).
    std::string fingerprint() const;

private:
    std::string m_description;
    KeyPtr m_privateKey;
    CertificatePtr m_certificate;
    CertificatePtr m_intermediate;
};

// The fingerprint text of a certificate as TLSCertificateChain::fingerprint
// writes it.
std::string certificateFingerprint(const Poco::Crypto::X509Certificate& certificate);

// The fingerprint text of a digest: each byte as two lowercase hex digits,
// bytes separated by ":".
std::string fingerprintText(const unsigned char* digest, unsigned length);
