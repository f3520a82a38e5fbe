#pragma once

#include "session/ClientSessionUploadStats.h"
#include "session/UploadStatsQuota.h"
#include "session/UploadStatsRecorder.h"
#include "session/UploadStatsSampler.h"

#include <Poco/SharedPtr.h>
#include <Poco/Timespan.h>

#include <memory>
#include <mutex>
#include <string>

class KavroServer;
class TracerouteRunner;
class TracerouteResultListener;

// What the server keeps for one client test session (one client GUID): the
// unique-test mark, the upload-statistics series and the session's
// traceroute. Shared by every front end through the server's session cache.
class ClientSessionContext
{
public:
    ClientSessionContext(KavroServer& server, UploadStatsSampler& sampler, UploadStatsQuota& quota);
    virtual ~ClientSessionContext();

    ClientSessionContext(const ClientSessionContext&) = delete;
    ClientSessionContext& operator=(const ClientSessionContext&) = delete;

    // Counts the session as a unique test with the server, once.
    void recordUniqueTest();
    void recordDownloadedBytes(unsigned long bytes);
    // Counts the session and feeds the upload-statistics series, starting it
    // on the first uploaded bytes (whose count is not part of any reading)
    // when the quota has a slot for the client's address; otherwise the
    // next bytes try again.
    void recordUploadedBytes(unsigned long bytes, const std::string& clientAddress = std::string());

    // Settings of the session's series; no effect once it has started.
    void startUploadStatsCollection(Poco::Timespan updatePeriod, Poco::Timespan testDuration);
    // Reading number index (waiting for it as the recorder does); null when
    // there is none.
    Poco::SharedPtr<ClientSessionUploadStats> getUploadStats(int index);

    // Makes the session's traceroute job, replacing the reference to an earlier one. No
    // lock of its own: the caller holds the server lock.
    void createTraceroute(const std::string& ip, const std::string& guid, const std::string& origination,
                          const std::string& customConfig, TracerouteResultListener& listener);
    // The session's traceroute job; null when none was made.
    Poco::SharedPtr<TracerouteRunner> getTraceroute();

private:
    KavroServer& m_server;
    std::mutex m_mutex;
    UploadStatsSampler& m_sampler;
    UploadStatsQuota& m_quota;
    const std::shared_ptr<UploadStatsRecorder> m_uploadRecorder;
    bool m_uniqueTestRecorded = false;
    Poco::SharedPtr<TracerouteRunner> m_traceroute;
};
