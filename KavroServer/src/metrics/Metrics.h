#pragma once

#include <Poco/JSON/Object.h>

class KavroServer;

// The metrics document. Only its two empty sections exist in this build.
class Metrics
{
public:
    explicit Metrics(KavroServer* server) : m_server(server) {}
    Poco::JSON::Object::Ptr getCurrentMetrics();

private:
    KavroServer* m_server;
};
