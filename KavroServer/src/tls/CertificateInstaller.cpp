/*
 * Forwards each installer call to the TLS set-up given at construction, or else to the
 * process-wide instance, looked up anew at each call.
 */
#include "tls/CertificateInstaller.h"

#include "tls/TLSInitializer.h"

bool TLSInitializerInstaller::serverInitialized()
{
    return tls().serverInitialized();
}

void TLSInitializerInstaller::installLocalCertificate()
{
    tls().installLocalCertificate();
}

void TLSInitializerInstaller::installCertificate(const TLSCertificateChain& chain)
{
    tls().installCertificate(chain);
}

TLSInitializer& TLSInitializerInstaller::tls()
{
    return m_tls ? *m_tls : TLSInitializer::instance();
}
