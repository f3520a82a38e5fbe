#pragma once

#include "app/KavroErrorsContainer.h"
#include "app/ConnectionCanceller.h"

#include <Poco/BasicEvent.h>
#include <Poco/Path.h>
#include <Poco/RunnableAdapter.h>
#include <Poco/SharedPtr.h>
#include <Poco/Thread.h>
#include <Poco/URI.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>

class KavroServer;

// Fetches one URI over HTTP or HTTPS into a file or a text, on a thread of
// its own or on the caller's, and reports the end of the fetch, whatever its
// outcome, on its finished event. A body larger than the downloader's cap is
// not stored; redirects are followed a few times, never from "https" to
// "http"; cancel(), a passed deadline or the cancel of all outbound requests
// (KavroHTTPClientSession::cancelAll) ends a fetch at once. A file that
// was not completely fetched is removed.
//
// A URI whose path contains "/api/" gets the server's short statistics as
// query parameters.
class KavroDownloader : public KavroErrorsContainer
{
public:
    enum DownloadState
    {
        IDLE = 0,
        RUNNING = 1,
        FINISHED = 2,
        FAILED = 4
    };

    static const int MAX_REDIRECTS = 5;

    // A file download; throws Poco::Exception for a null server, an empty
    // URI or an empty path.
    KavroDownloader(KavroServer* server, const Poco::URI& uri, const Poco::Path& path, uint64_t maxBytes);
    // A text download into *output, which must outlive the fetch.
    KavroDownloader(KavroServer* server, const Poco::URI& uri, std::string* output, uint64_t maxBytes);
    // Cancels and joins a running fetch.
    ~KavroDownloader() override;

    KavroDownloader(const KavroDownloader&) = delete;
    KavroDownloader& operator=(const KavroDownloader&) = delete;

    Poco::BasicEvent<DownloadState>& getFinishedEvent() { return m_finishedEvent; }

    // The fetch on a new thread; false unless idle.
    bool startAsynDownload();
    // The fetch on this thread; false unless idle, else whether it finished.
    bool synDownload();
    // Joins a running fetch and makes the downloader idle; false unless running.
    bool stopAsynDownload();
    // Ends a running or later fetch as failed; safe from any thread.
    void cancel() { m_canceller.cancel(); }
    // A fetch still running at this instant fails.
    void setDeadline(std::chrono::steady_clock::time_point deadline) { m_deadline = deadline; }

    Poco::URI getUri() const { return m_uri; }
    Poco::Path getPath() const { return m_path; }
    DownloadState getState() const { return m_state; }

    // --- rules, public for tests ---------------------------------------------

    // Whether a fetch of from may follow a redirect to to.
    static bool redirectAllowed(const Poco::URI& from, const Poco::URI& to);
    // The URI with one query parameter per statistics entry, in the map's order.
    static Poco::URI withStatistics(const Poco::URI& uri, const std::map<std::string, int>& statistics);

private:
    void download();
    void fetch(const Poco::URI& start, std::ostream& sink);
    void notifyFinishEvent();
    bool pastDeadline() const { return std::chrono::steady_clock::now() >= m_deadline; }

    KavroServer* m_server;
    Poco::SharedPtr<Poco::Thread> m_thread;
    Poco::RunnableAdapter<KavroDownloader> m_runnable;
    Poco::URI m_uri;
    Poco::Path m_path;
    std::string* m_output = nullptr;
    uint64_t m_maxBytes;
    std::chrono::steady_clock::time_point m_deadline = std::chrono::steady_clock::time_point::max();
    std::atomic<DownloadState> m_state{IDLE};
    Poco::BasicEvent<DownloadState> m_finishedEvent;
    ConnectionCanceller m_canceller;
};
