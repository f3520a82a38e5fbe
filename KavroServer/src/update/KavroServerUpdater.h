#pragma once

#include "app/KavroErrorsContainer.h"
#include "update/KavroDownloader.h"
#include "update/UpdateSettings.h"

#include <Poco/AtomicCounter.h>
#include <Poco/BasicEvent.h>
#include <Poco/Crypto/RSAKey.h>
#include <Poco/Event.h>
#include <Poco/Mutex.h>
#include <Poco/Path.h>
#include <Poco/RunnableAdapter.h>
#include <Poco/SharedPtr.h>
#include <Poco/Thread.h>
#include <Poco/URI.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>

class BinaryManager;
class KavroServer;
class UpdateInstaller;

// The serving process's self-update worker. On a thread of its own it asks
// the maker's API service, after an interval or at once when woken, whether
// a newer build exists; when the answer names an archive it downloads the
// archive and its detached signature at the same time, verifies the
// signature, unpacks the archive so that the new program file waits under
// its ".new" name, and publishes the outcome of the cycle on its state
// event. Failures are collected as texts and posted to the API service.
class KavroServerUpdater : public KavroErrorsContainer
{
public:
    enum ServerUpdateState
    {
        IDLE = 0,
        STARTED = 1,
        DOWNLOADING = 2,
        AUTHENTICATED = 3,
        UNPACKED = 4,
        UPDATE_READY = 5,
        DOWNLOAD_FAILED = 6,
        UNPACKING_FAILED = 7,
        AUTHENTICATION_FAILED = 8,
        ERRORS_DOCUMENT_NOT_SENT = 9
    };

    static const std::string ARCHIVE_PATH_BASE;
    static const std::string AUTO_UPDATE_KEY;
    static const std::string BUILT_IN_KEY_RESOURCE;

    // Throws Poco::AssertionViolationException when the API URL is empty.
    KavroServerUpdater(BinaryManager& binaryManager, Poco::Event& wakeEvent);
    ~KavroServerUpdater() override;

    KavroServerUpdater(const KavroServerUpdater&) = delete;
    KavroServerUpdater& operator=(const KavroServerUpdater&) = delete;

    // Builds the check and errors addresses from the server's listening
    // addresses and reads whether automatic updates are enabled.
    void initialize(KavroServer& server);
    void uninitialize() { stop(); }
    bool isAutoUpdatesEnabled() const { return m_autoUpdatesEnabled; }
    Poco::BasicEvent<ServerUpdateState>& getStateChangedEvent() { return m_stateChangedEvent; }

    // Starts the update thread; on a started updater, whether it has not yet
    // got past its downloads.
    bool start();
    // Ends the update thread (a running download is cancelled); false when
    // the updater holds an update or a failed cycle's state.
    bool stop();

    ServerUpdateState getState() const;

    // --- building blocks, public for tests -----------------------------------
    std::string getPlatformName() const;
    std::string getArchiveName() const;
    // {"errors":[...]} with every collected text in order.
    std::string prepareJson() const;
    // The update public key: the PEM file the settings name, else the built-in one.
    Poco::SharedPtr<Poco::Crypto::RSAKey> getPublicKey();
    // Switches a URI to plain HTTP (an explicit port 443 becomes 80).
    static void httpFallback(Poco::URI& uri);
    Poco::URI lastVersionUri() const;
    Poco::URI notifyErrorsUri() const;

private:
    void checkForUpdate();
    // One cycle; false when the thread must end.
    bool runCycle(bool first);
    // Waits up to ms or until woken; false when a stop was requested.
    bool waitForNextCheck(int64_t ms);
    bool isNewVersionExists(std::string& url, const UpdateSettings& settings);
    // Downloads, verifies and unpacks the archive at url; the state tells the
    // outcome. False when the cycle ended before the downloads had a result.
    bool fetchAndInstall(const std::string& url, const UpdateSettings& settings);
    // Waits for both downloads; cancels them on a stop request or at the deadline.
    void waitForDownloads(KavroDownloader& binary, KavroDownloader& signature, std::chrono::steady_clock::time_point deadline);
    // False when the unpacking could not begin or a stop came first.
    bool install();
    void sendErrors();

    bool createLastVersionUri();
    bool createNotifyErrorsUri();
    bool createSignaturePath();
    bool createBinaryPath();
    void addIpParameters(Poco::URI& uri) const;
    std::set<std::string> reservedFileNames() const;

    void onBinaryDownloadFinishEvent(const void* sender, KavroDownloader::DownloadState& state);
    void onSignatureDownloadFinishEvent(const void* sender, KavroDownloader::DownloadState& state);
    void notifyStateChangedEvent();
    void setState(ServerUpdateState state);
    bool stopRequested() const { return m_stopRequested.value() != 0; }

    Poco::URI m_apiUri;
    Poco::URI m_updateApiUri;
    Poco::URI m_errorApiUri;
    std::string m_signatureFileName;
    KavroServer* m_server = nullptr;
    Poco::SharedPtr<Poco::Thread> m_thread;
    Poco::AtomicCounter m_stopRequested;
    Poco::RunnableAdapter<KavroServerUpdater> m_runnable;
    Poco::BasicEvent<ServerUpdateState> m_stateChangedEvent;
    ServerUpdateState m_state = IDLE;
    Poco::SharedPtr<Poco::URI> m_lastVersionUri;
    Poco::SharedPtr<Poco::URI> m_notifyErrorsUri;
    Poco::SharedPtr<Poco::Path> m_signaturePath;
    Poco::SharedPtr<Poco::Path> m_binaryPath;
    Poco::Event m_binaryDownloadedEvent;
    Poco::Event m_signatureDownloadedEvent;
    mutable Poco::Mutex m_stateMutex;
    BinaryManager& m_binaryManager;
    bool m_autoUpdatesEnabled = true;
    Poco::Event& m_wakeEvent;
    std::set<std::string> m_listeningAddresses;
    // The update check running on the update thread, for stop() to cancel.
    std::mutex m_checkMutex;
    KavroDownloader* m_activeCheck = nullptr;
};
