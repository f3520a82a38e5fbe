#include "metrics/MetricsUploader.h"

#include "app/KavroServer.h"

bool MetricsUploader::start()
{
    poco_debug(logger(), "Metrics upload is not available in this build; nothing is uploaded.");
    return true;
}

void MetricsUploader::stop()
{
}
