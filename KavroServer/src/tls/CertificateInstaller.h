#pragma once

#include "tls/TLSCertificateChain.h"

class TLSInitializer;

// Where the certificate maintenance puts certificates: the server's TLS
// set-up, or a stand-in in tests.
class CertificateInstaller
{
public:
    virtual ~CertificateInstaller() = default;
    // True once a server certificate has been installed.
    virtual bool serverInitialized() = 0;
    // Installs the configured key and certificate files; throws on failure.
    virtual void installLocalCertificate() = 0;
    // Installs the chain; failures are logged, never thrown.
    virtual void installCertificate(const TLSCertificateChain& chain) = 0;
};

// The installer of the running server: the given TLS set-up, or the
// process's one (looked up at each call) when none is given.
class TLSInitializerInstaller : public CertificateInstaller
{
public:
    explicit TLSInitializerInstaller(TLSInitializer* tls = nullptr) : m_tls(tls) {}
    bool serverInitialized() override;
    void installLocalCertificate() override;
    void installCertificate(const TLSCertificateChain& chain) override;

private:
    TLSInitializer& tls();

    TLSInitializer* m_tls;
};
