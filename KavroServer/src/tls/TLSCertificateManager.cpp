#include "tls/TLSCertificateManager.h"

#include "app/KavroServer.h"

void TLSCertificateManager::run()
{
    poco_debug(logger(), "TLS certificate maintenance is not available in this build.");
}
