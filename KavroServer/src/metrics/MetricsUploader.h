#pragma once

class KavroServer;

// Periodic upload of the metrics document to the API service. The upload
// itself is not part of this build yet: start() starts no thread and says so.
class MetricsUploader
{
public:
    explicit MetricsUploader(KavroServer& server) : m_server(server) {}

    void setIntervalMinutes(int minutes) { m_intervalMinutes = minutes; }
    int getIntervalMinutes() const { return m_intervalMinutes; }
    bool start();
    void stop();

private:
    KavroServer& m_server;
    int m_intervalMinutes = 60;
};
