#include "tls/TLSCertificateManager.h"

#include "app/KavroServer.h"
#include "tls/TLSInitializer.h"

#include <Poco/Exception.h>

void TLSCertificateManager::run()
{
    doMaintenance();
}

void TLSCertificateManager::doMaintenance()
{
    TLSInitializer& tls = TLSInitializer::instance();
    if (!config().has("openSSL.server.privateKeyFile"))
    {
        poco_debug(logger(), "TLS certificate maintenance: no certificate configured and certificate issuing is not "
                             "available in this build.");
        return;
    }
    if (tls.serverInitialized())
        return;
    try
    {
        tls.installLocalCertificate();
    }
    catch (const Poco::Exception& e)
    {
        poco_error_f1(logger(), "Failed to initialize TLS context: %s", e.displayText());
    }
    catch (...)
    {
        poco_error(logger(), "Failed to initialize TLS context: unknown error");
    }
}
