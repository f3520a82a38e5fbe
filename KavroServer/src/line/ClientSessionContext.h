/*
 * Declares a minimal session context: both transfer recorders only count the session as a unique
 * test, and createTraceroute does nothing.
 */
#pragma once
// PLACEHOLDER until the line protocol work lands.
#include <Poco/SharedPtr.h>
#include <Poco/ThreadPool.h>

#include <string>

class KavroServer;
class TracerouteRunner;
class TracerouteResultListener;

class ClientSessionContext
{
public:
    ClientSessionContext(KavroServer& server, Poco::ThreadPool&) : m_server(server) {}
    void recordUniqueTest();
    void recordDownloadedBytes(unsigned long) { recordUniqueTest(); }
    void recordUploadedBytes(unsigned long) { recordUniqueTest(); }
    // Always null here, so callers must handle a missing runner.
    Poco::SharedPtr<TracerouteRunner> getTraceroute() { return nullptr; }
    void createTraceroute(const std::string&, const std::string&, const std::string&, const std::string&,
                          TracerouteResultListener&) {}

private:
    KavroServer& m_server;
    bool m_counted = false;
};
