/*
 * Holds one session's state, shared by several front ends. The unique-test mark is set once under
 * m_mutex. Upload bytes feed a shared recorder, whose series starts on the first bytes for which
 * the quota grants a slot. The sampler is handed that recorder through shared_from_this, which is
 * why it sits in a shared_ptr. The destructor stops the series, and the traceroute runner is held
 * through a Poco SharedPtr.
 */
#include "session/ClientSessionContext.h"

#include "app/KavroServer.h"
#include "line/LineText.h"
#include "traceroute/TracerouteRunner.h"


ClientSessionContext::ClientSessionContext(KavroServer& server, UploadStatsSampler& sampler, UploadStatsQuota& quota)
    : m_server(server)
    , m_sampler(sampler)
    , m_quota(quota)
    , m_uploadRecorder(std::make_shared<UploadStatsRecorder>())
{
}

ClientSessionContext::~ClientSessionContext()
{
    // The sampler may still hold the recorder; its series ends here.
    m_uploadRecorder->stop();
}

void ClientSessionContext::recordUniqueTest()
{
    // The check and the set share one lock, so several front ends reporting first bytes at once
    // count the session only once.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_uniqueTestRecorded)
        return;
    m_uniqueTestRecorded = true;
    m_server.recordUniqueTest();
}

void ClientSessionContext::recordDownloadedBytes(unsigned long)
{
    recordUniqueTest();
}

void ClientSessionContext::recordUploadedBytes(unsigned long bytes, const std::string& clientAddress)
{
    recordUniqueTest();
    // Once a series has left Idle, the bytes only add to its counter. They appear in readings only
    // while it is still Running.
    if (m_uploadRecorder->isStarted())
    {
        m_uploadRecorder->recordUploadedBytes(bytes);
        return;
    }
    UploadStatsQuota::Slot slot = m_quota.tryAcquire(clientAddress);
    if (!slot)
    {
        // The upload itself goes on; the next chunk tries again.
        poco_debug_f1(logger(), "Upload statistics: series limit reached for %s; no series started",
                      escapeForLog(clientAddress));
        return;
    }
    // The chunk that starts the series lies before its start instant.
    if (m_uploadRecorder->start(m_sampler, std::move(slot)))
        return;
    m_uploadRecorder->recordUploadedBytes(bytes);
}

void ClientSessionContext::startUploadStatsCollection(Poco::Timespan updatePeriod, Poco::Timespan testDuration)
{
    // Settings may change while Idle or after Finished. start copies the effective values, so
    // later changes do not affect a running series.
    if (m_uploadRecorder->isRunning())
        return;
    m_uploadRecorder->setUpdatePeriod(updatePeriod);
    m_uploadRecorder->setTestDuration(testDuration);
}

Poco::SharedPtr<ClientSessionUploadStats> ClientSessionContext::getUploadStats(int index)
{
    return m_uploadRecorder->getReading(index);
}

void ClientSessionContext::createTraceroute(const std::string& ip, const std::string& guid,
                                            const std::string& origination, const std::string& customConfig,
                                            TracerouteResultListener& listener)
{
    // Assigning drops this context's reference to any earlier runner.
    m_traceroute = new TracerouteRunner(ip, guid, origination, customConfig, listener);
}

Poco::SharedPtr<TracerouteRunner> ClientSessionContext::getTraceroute()
{
    return m_traceroute;
}
