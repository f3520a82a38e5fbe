// The update thread: the wait, the check, the downloads, the signature check
// and unpacking, the errors document and the published state.
#include "update/KavroServerUpdater.h"

#include "app/KavroHTTPClientSession.h"
#include "app/KavroServer.h"
#include "update/BinaryManager.h"
#include "update/UpdateInstaller.h"

#include <Poco/Delegate.h>
#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/String.h>

#include <algorithm>

namespace
{
// The suffix is appended to the whole archive URI text, so ".../Linux_x86_64.zip" gives
// ".../Linux_x86_64.zip.signature".
const std::string SIGNATURE_POSTFIX = ".signature";
// This is the slice for every wait on the update thread, so a stop request is noticed within about
// 100 ms.
const long kPollMs = 100;

// Publishes the running check for stop() for as long as it runs.
class ActiveCheck
{
public:
    // Setting and clearing the slot both take the mutex that stop() holds while cancelling, so
    // stop() cancels either a live downloader or nothing.
    ActiveCheck(std::mutex& mutex, KavroDownloader*& slot, KavroDownloader& check) : m_mutex(mutex), m_slot(slot)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_slot = &check;
    }
    ~ActiveCheck()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_slot = nullptr;
    }

private:
    std::mutex& m_mutex;
    KavroDownloader*& m_slot;
};
} // namespace

// --- the update thread ---------------------------------------------------------

void KavroServerUpdater::checkForUpdate()
{
    bool first = true;
    for (;;)
    {
        try
        {
            // runCycle returns false only on a stop request or once an update is ready. A Poco
            // exception is recorded and the loop goes on with the regular interval.
            if (!runCycle(first))
                return;
        }
        catch (const Poco::Exception& e)
        {
            notifyError(Poco::format("Server Updater: update failed, error: %s", e.displayText()));
        }
        first = false;
    }
}

bool KavroServerUpdater::waitForNextCheck(int64_t ms)
{
    // Waits in slices of at most 100 ms. For example, 250 ms is waited as 100, 100 and 50 ms, and
    // a wake signal ends the wait at once. A throwing tryWait counts as not woken.
    for (int64_t remaining = ms; remaining > 0 && !stopRequested(); remaining -= kPollMs)
    {
        bool woken = false;
        try
        {
            woken = m_wakeEvent.tryWait(static_cast<long>(std::min<int64_t>(remaining, kPollMs)));
        }
        catch (const Poco::Exception&)
        {
        }
        if (woken)
            break;
    }
    return !stopRequested();
}

bool KavroServerUpdater::runCycle(bool first)
{
    if (stopRequested())
        return false;
    // The first cycle waits the initial interval, and every later cycle waits the regular one.
    const int64_t interval =
        first ? UpdateSettings::positive(config(), UpdateSettings::INITIAL_INTERVAL_KEY,
                                         UpdateSettings::DEFAULT_INITIAL_INTERVAL_MS)
              : UpdateSettings::positive(config(), UpdateSettings::INTERVAL_KEY, UpdateSettings::DEFAULT_INTERVAL_MS);
    if (!waitForNextCheck(interval))
        return false;

    // The settings are re-read each cycle, so configuration changes apply from the next check.
    const UpdateSettings settings = UpdateSettings::read(config());
    std::string url;
    if (!isNewVersionExists(url, settings))
        return !stopRequested();
    if (stopRequested())
        return false;

    // A cycle that ends before its downloads have a result publishes nothing.
    const bool result = fetchAndInstall(url, settings);
    if (stopRequested())
        return false;
    // When the downloads never produced a result, the cycle publishes no state and sends no
    // errors, and the thread simply waits for the next check.
    if (!result)
        return true;
    // Every outcome other than UNPACKED, including a failed download, authentication or unpacking,
    // posts the collected errors before the state is published.
    if (getState() == UNPACKED)
        setState(UPDATE_READY);
    else
        sendErrors();
    if (stopRequested())
        return false;
    notifyStateChangedEvent();
    // UPDATE_READY ends the thread, while failure states lead to another cycle.
    return getState() != UPDATE_READY;
}

bool KavroServerUpdater::isNewVersionExists(std::string& url, const UpdateSettings& settings)
{
    try
    {
        // The reply body is written into url, capped at checkMaxBytes and bounded by the deadline.
        KavroDownloader check(m_server, *m_lastVersionUri, &url, settings.checkMaxBytes);
        check.setDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(settings.downloadDeadlineSeconds));
        bool finished = false;
        {
            ActiveCheck active(m_checkMutex, m_activeCheck, check);
            // This covers a stop that arrived before the check was published, which stop() could
            // not cancel.
            if (stopRequested())
                check.cancel();
            finished = check.synDownload();
        }
        // A finished check with an empty body means no newer build is offered.
        if (finished)
            return !url.empty();
        if (stopRequested())
            return false;
        notifyError("Server Updater: Cannot download binary version.");
        // After an HTTPS failure, later checks and the base URI switch to plain HTTP. The errors
        // URI keeps its scheme.
        if (m_lastVersionUri->getScheme() == "https")
        {
            notifyError("Falling back to HTTP for subsequent downloads");
            httpFallback(m_apiUri);
            httpFallback(m_updateApiUri);
            httpFallback(*m_lastVersionUri);
        }
    }
    catch (const Poco::Exception& e)
    {
        notifyError(Poco::format("Server Updater: download binary version, error: %s", e.displayText()));
    }
    catch (...)
    {
        notifyError("Server Updater: Cannot download binary version.");
    }
    return false;
}

bool KavroServerUpdater::fetchAndInstall(const std::string& url, const UpdateSettings& settings)
{
    Poco::URI archiveUri;
    try
    {
        // The URL is trimmed and has unsafe characters percent-encoded, with no extra reserved
        // characters, before it is parsed.
        std::string text = Poco::trim(url);
        std::string encoded;
        Poco::URI::encode(text, "", encoded);
        archiveUri = Poco::URI(encoded);
    }
    catch (const Poco::Exception& e)
    {
        poco_warning_f1(logger(), "Server Updater: Uri for download binary is invalid, error: %s", e.displayText());
        return false;
    }
    const Poco::URI signatureUri(archiveUri.toString() + SIGNATURE_POSTFIX);
    // The archive path is rebuilt each cycle because the platform name goes into the archive file
    // name.
    if (!createBinaryPath())
        return false;

    KavroDownloader binary(m_server, archiveUri, *m_binaryPath, settings.archiveMaxBytes);
    KavroDownloader signature(m_server, signatureUri, *m_signaturePath, settings.signatureMaxBytes);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(settings.downloadDeadlineSeconds);
    binary.setDeadline(deadline);
    signature.setDeadline(deadline);
    binary.getFinishedEvent() += Poco::delegate(this, &KavroServerUpdater::onBinaryDownloadFinishEvent);
    signature.getFinishedEvent() += Poco::delegate(this, &KavroServerUpdater::onSignatureDownloadFinishEvent);

    ServerUpdateState before;
    {
        // The previous state is saved and DOWNLOADING is set under one lock, so the state can be
        // restored if a download cannot start.
        Poco::Mutex::ScopedLock lock(m_stateMutex);
        before = m_state;
        m_state = DOWNLOADING;
    }
    if (stopRequested())
        return false;
    if (!binary.startAsynDownload())
    {
        poco_warning(logger(), "Server Updater: Cannot start download binary.");
        setState(before);
        return false;
    }
    if (!signature.startAsynDownload())
    {
        poco_warning(logger(), "Server Updater: Cannot start download signature.");
        binary.cancel();
        // The wait consumes the binary's auto-reset finish signal, so a later cycle does not see
        // it, before the old state is put back.
        m_binaryDownloadedEvent.wait();
        setState(before);
        return false;
    }
    // The finish callbacks may replace DOWNLOADING with DOWNLOAD_FAILED; install() reads that
    // result.
    waitForDownloads(binary, signature, deadline);
    if (stopRequested())
        return false;
    return install();
}

void KavroServerUpdater::waitForDownloads(KavroDownloader& binary, KavroDownloader& signature,
                                          std::chrono::steady_clock::time_point deadline)
{
    bool cancelled = false;
    // After cancelling, the loop still waits for both finish signals, so neither downloader is
    // destroyed before it has reported. Each event stays set until it is waited on, so the order
    // of the two waits does not matter.
    for (Poco::Event* finished : {&m_binaryDownloadedEvent, &m_signatureDownloadedEvent})
    {
        while (!finished->tryWait(kPollMs))
        {
            if (!cancelled && (stopRequested() || std::chrono::steady_clock::now() >= deadline))
            {
                binary.cancel();
                signature.cancel();
                cancelled = true;
            }
        }
    }
}

bool KavroServerUpdater::install()
{
    const Poco::Path programDirectory = Poco::Path(m_binaryManager.getNewBinaryPath()).parent();
    UpdateInstaller installer(*this, *m_binaryPath, *m_signaturePath, programDirectory,
                              ArchiveEntryPolicy(m_binaryManager.getBinaryFileName(), reservedFileNames(),
                                                 UpdateSettings::read(config()).archiveMaxBytes),
                              [this] { return stopRequested(); });
    // Only DOWNLOADING means both downloads finished. DOWNLOAD_FAILED skips both verification and
    // unpacking, and install still returns true so the errors get sent.
    if (getState() == DOWNLOADING)
    {
        // SHA256 is tried first, and a fresh key is read for the SHA1 attempt only when that
        // fails.
        const bool valid = installer.authenticate(getPublicKey(), "SHA256") || installer.authenticate(getPublicKey(), "SHA1");
        if (valid)
        {
            poco_information(logger(), "Server Updater: Authentication done.");
            setState(AUTHENTICATED);
        }
        else
        {
            setState(AUTHENTICATION_FAILED);
            notifyError("Server Updater: Authentication failed.");
        }
        installer.removeSignature();
    }
    if (getState() == AUTHENTICATED)
    {
        switch (installer.unpack())
        {
        case UpdateInstaller::UNPACKED:
            setState(UNPACKED);
            break;
        case UpdateInstaller::UNPACK_FAILED:
            setState(UNPACKING_FAILED);
            break;
        // When unpacking never began or was stopped, the cycle ends without publishing a state.
        case UpdateInstaller::NOT_STARTED:
        case UpdateInstaller::STOPPED:
            return false;
        }
    }
    return true;
}

std::set<std::string> KavroServerUpdater::reservedFileNames() const
{
    const std::string program = m_binaryManager.getBinaryFileName();
    // For a program file named "kavroserver", the set is "kavroserver.previous",
    // "kavroserver.properties", "kavroserver.ini", "kavroserver.xml", the signature file name,
    // "tmp" and the archive name. The set is handed to ArchiveEntryPolicy.
    return {program + ".previous", program + ".properties", program + ".ini", program + ".xml",
            m_signatureFileName,   "tmp",                   getArchiveName()};
}

void KavroServerUpdater::sendErrors()
{
    const Poco::URI uri(*m_notifyErrorsUri);
    KavroHTTPClientSession session(uri);
    // The errors are cleared only after a successful post. Otherwise they stay, and the failure
    // text is added, so the next document carries all of them.
    if (session.post(uri, prepareJson(), "application/json"))
    {
        clearErrorsContainer();
    }
    else
    {
        setState(ERRORS_DOCUMENT_NOT_SENT);
        notifyError("Server Updater: Cannot upload errors info to server.");
    }
}

void KavroServerUpdater::onBinaryDownloadFinishEvent(const void*, KavroDownloader::DownloadState& state)
{
    // Any outcome other than FINISHED marks the cycle as failed. The event is set in every case so
    // that waitForDownloads wakes up.
    if (state != KavroDownloader::FINISHED)
    {
        notifyError("Cannot download binary for update.");
        setState(DOWNLOAD_FAILED);
    }
    m_binaryDownloadedEvent.set();
}

void KavroServerUpdater::onSignatureDownloadFinishEvent(const void*, KavroDownloader::DownloadState& state)
{
    if (state != KavroDownloader::FINISHED)
    {
        notifyError("Cannot download signature for update.");
        setState(DOWNLOAD_FAILED);
    }
    m_signatureDownloadedEvent.set();
}

void KavroServerUpdater::notifyStateChangedEvent()
{
    ServerUpdateState state = getState();
    poco_debug_f1(logger(), "Server Updater: the update cycle ended in state %?d", static_cast<int>(state));
    // Poco::BasicEvent delegates run synchronously on the update thread and receive the state read
    // here.
    m_stateChangedEvent.notify(this, state);
}
