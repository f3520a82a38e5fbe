/*
 * Tracks statistics for one client session and passes them to the server. The first transfer in
 * either direction counts the session once as a unique test. Upload chunks feed an upload
 * recorder, and the first chunk starts its sampling series on a worker-pool thread.
 * startUploadStatsCollection sets the period and duration before a series runs, and getUploadStats
 * reads the series' numbered readings.
 */
#include "line/ClientSessionContext.h"

#include "app/KavroServer.h"
#include "line/LineText.h"

#include <Poco/Exception.h>

ClientSessionContext::ClientSessionContext(KavroServer& server, Poco::ThreadPool& pool)
    : m_server(server)
    , m_workerPool(pool)
{
}

ClientSessionContext::~ClientSessionContext() = default;

void ClientSessionContext::recordUniqueTest()
{
    // The mutex makes the check and the set one step, so concurrent callers count the session with
    // the server at most once.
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

void ClientSessionContext::recordUploadedBytes(unsigned long bytes)
{
    recordUniqueTest();
    // Once the series has started, each chunk is only added to the running byte count.
    if (m_uploadRecorder.isStarted())
    {
        m_uploadRecorder.recordUploadedBytes(bytes);
        return;
    }
    try
    {
        // The chunk that starts the series lies before its start instant.
        if (m_uploadRecorder.start(m_workerPool))
            return;
    }
    catch (const Poco::NoThreadAvailableException&)
    {
        // The upload itself goes on; the next chunk tries again.
        poco_debug(logger(), "Upload statistics: no worker thread available; the series starts later");
        // Returning leaves the recorder idle, so the start is simply retried on the next chunk.
        return;
    }
    // Reached when start returned false, meaning another call started the series first, so this
    // chunk is counted in it.
    m_uploadRecorder.recordUploadedBytes(bytes);
}

void ClientSessionContext::startUploadStatsCollection(Poco::Timespan updatePeriod, Poco::Timespan testDuration)
{
    // Settings are ignored while a series runs, so a repeated request cannot change a series in
    // progress.
    if (m_uploadRecorder.isRunning())
        return;
    m_uploadRecorder.setUpdatePeriod(updatePeriod);
    m_uploadRecorder.setTestDuration(testDuration);
}

Poco::SharedPtr<ClientSessionUploadStats> ClientSessionContext::getUploadStats(int index)
{
    return m_uploadRecorder.getReading(index);
}

void ClientSessionContext::createTraceroute(const std::string&, const std::string& guid, const std::string&,
                                            const std::string&, TracerouteResultListener&)
{
    poco_debug_f1(logger(), "Traceroute: jobs are not part of this build; none created for guid %s",
                  escapeForLog(guid));
}
