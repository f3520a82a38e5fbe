#pragma once

#include <Poco/Runnable.h>

// Keeps the server's TLS certificate. This build installs the certificate
// configured through "openSSL.server.privateKeyFile" once; issuing and
// renewing certificates is not part of it, so without that key the server
// has no TLS context and turns TLS clients away.
class TLSCertificateManager : public Poco::Runnable
{
public:
    void run() override;

    // Installs the configured certificate when one is configured and no
    // server context exists yet; failures are logged.
    void doMaintenance();
};
