#include "metrics/Metrics.h"

#include "app/KavroServer.h"

Poco::JSON::Object::Ptr Metrics::getCurrentMetrics()
{
    poco_debug(logger(), "The metrics document is not available in this build.");
    Poco::JSON::Object::Ptr document = new Poco::JSON::Object;
    document->set("system", Poco::JSON::Object::Ptr(new Poco::JSON::Object));
    document->set("process", Poco::JSON::Object::Ptr(new Poco::JSON::Object));
    return document;
}
