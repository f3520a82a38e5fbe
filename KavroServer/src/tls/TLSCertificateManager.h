#pragma once

#include <Poco/Runnable.h>

// Keeps the server's TLS certificate. Certificate maintenance is not part of
// this build yet: the loop ends at once and says so.
class TLSCertificateManager : public Poco::Runnable
{
public:
    void run() override;
};
