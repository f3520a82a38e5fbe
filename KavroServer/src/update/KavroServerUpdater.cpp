// Update check loop, lifecycle and errors document.
#include "update/KavroServerUpdater.h"

#include "app/KavroServer.h"
#include "app/Resources.h"
#include "app/Version.h"
#include "update/BinaryManager.h"

#include <Poco/Environment.h>
#include <Poco/Exception.h>
#include <Poco/FileStream.h>
#include <Poco/Format.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/StreamCopier.h>

#include <functional>
#include <sstream>

// Sets up the updater's addresses, paths and lifecycle, and supplies the pieces the update thread
// uses. initialize builds the check and error URIs, with the server's listening addresses attached
// as repeated "ip" parameters. It also builds the signature path and reads the auto-update switch.
// start runs checkForUpdate on a new thread; stop cancels a running check, joins that thread and
// resets the state. The state and its mutex are shared with the update thread, which dereferences
// the stored URIs and paths, so initialize has to succeed before start.
const std::string KavroServerUpdater::ARCHIVE_PATH_BASE = ".";
const std::string KavroServerUpdater::AUTO_UPDATE_KEY = "KavroServer.enableAutoUpdate";
const std::string KavroServerUpdater::BUILT_IN_KEY_RESOURCE = "update_public_key.pem";


// The update and error URIs are resolved against m_apiUri, which the header declares first, so it
// is built before them. Both finish events are auto-reset (true), so each wait consumes exactly
// one finish signal.
KavroServerUpdater::KavroServerUpdater(BinaryManager& binaryManager, Poco::Event& wakeEvent)
    : m_apiUri(g_kavroApiUrl)
    , m_updateApiUri(m_apiUri, "/api/servers/latest")
    , m_errorApiUri(m_apiUri, "/api/servers/errors")
    , m_signatureFileName("signature")
    , m_runnable(*this, &KavroServerUpdater::checkForUpdate)
    , m_binaryDownloadedEvent(true)
    , m_signatureDownloadedEvent(true)
    , m_binaryManager(binaryManager)
    , m_wakeEvent(wakeEvent)
{
    poco_assert(!g_kavroApiUrl.empty());
}

KavroServerUpdater::~KavroServerUpdater()
{
    // A destructor must not throw, so any failure while stopping the thread is swallowed here.
    try
    {
        stop();
    }
    catch (...)
    {
    }
}

void KavroServerUpdater::initialize(KavroServer& server)
{
    m_server = &server;
    // The addresses are copied once and baked into both URIs below, so later changes to the
    // server's addresses are not reflected.
    m_listeningAddresses = server.getListeningIPAddresses();
    if (!createLastVersionUri())
        throw Poco::Exception("Server Updater: cannot create URI for update API");
    if (!createNotifyErrorsUri())
        throw Poco::Exception("Server Updater: cannot create URI for error API");
    if (!createSignaturePath())
        throw Poco::Exception("Server Updater: cannot create signature file path");
    try
    {
        // A missing or malformed key throws a Poco::Exception, and the updater then defaults to
        // enabled.
        m_autoUpdatesEnabled = config().getBool(AUTO_UPDATE_KEY);
    }
    catch (const Poco::Exception&)
    {
        m_autoUpdatesEnabled = true;
    }
}

bool KavroServerUpdater::start()
{
    const ServerUpdateState state = getState();
    // The enum order decides this: STARTED and DOWNLOADING report true, while AUTHENTICATED and
    // every later state report false. No second thread is created in either case.
    if (state != IDLE)
        return state < AUTHENTICATED;
    m_thread = new Poco::Thread("KavroServerUpdater");
    // The state becomes STARTED before the thread runs, so the thread never sees IDLE.
    setState(STARTED);
    m_thread->start(m_runnable);
    return true;
}

bool KavroServerUpdater::stop()
{
    if (!m_autoUpdatesEnabled)
        return true;
    if (m_thread)
    {
        // The counter is raised before the cancel, so the thread's 100 ms polls and the check's
        // own stop test both see it. The check is cancelled under the mutex that ActiveCheck
        // takes, so the pointer is either live or null.
        ++m_stopRequested;
        {
            std::lock_guard<std::mutex> lock(m_checkMutex);
            if (m_activeCheck)
                m_activeCheck->cancel();
        }
        m_thread->join();
        // The counter and thread are reset so that a later start() begins a fresh thread that is
        // not told to stop.
        m_stopRequested = 0;
        m_thread.reset();
    }
    // AUTHENTICATED and every later state, including the ready and failure states, are kept and
    // reported as false. STARTED and DOWNLOADING go back to IDLE.
    if (getState() > DOWNLOADING)
        return false;
    setState(IDLE);
    return true;
}

KavroServerUpdater::ServerUpdateState KavroServerUpdater::getState() const
{
    Poco::Mutex::ScopedLock lock(m_stateMutex);
    return m_state;
}

void KavroServerUpdater::setState(ServerUpdateState state)
{
    Poco::Mutex::ScopedLock lock(m_stateMutex);
    m_state = state;
}

std::string KavroServerUpdater::getPlatformName() const
{
    // For example, an osName of "Linux" and an architecture of "x86_64" give "Linux_x86_64", so
    // the archive name is "Linux_x86_64.zip".
    return Poco::Environment::osName() + "_" + KavroServer::getOsArchitecture();
}

std::string KavroServerUpdater::getArchiveName() const
{
    return getPlatformName() + ".zip";
}

Poco::URI KavroServerUpdater::lastVersionUri() const
{
    // Returns an empty URI until initialize has built one, or when building it failed.
    return m_lastVersionUri ? *m_lastVersionUri : Poco::URI();
}

Poco::URI KavroServerUpdater::notifyErrorsUri() const
{
    return m_notifyErrorsUri ? *m_notifyErrorsUri : Poco::URI();
}

void KavroServerUpdater::addIpParameters(Poco::URI& uri) const
{
    for (const std::string& ip : m_listeningAddresses)
        uri.addQueryParameter("ip", ip);
}

namespace
{
// Builds a URI into slot; false with the matching warning when it fails.
bool storeUri(Poco::SharedPtr<Poco::URI>& slot, const std::function<Poco::URI()>& build, const char* invalidText,
              const char* missingText)
{
    try
    {
        // When build() throws, the assignment is skipped, so the slot keeps its earlier value even
        // though the result is false.
        slot = new Poco::URI(build());
    }
    catch (const Poco::Exception& e)
    {
        poco_warning_f1(logger(), invalidText, e.displayText());
        return false;
    }
    if (!slot)
    {
        poco_warning(logger(), missingText);
        return false;
    }
    return true;
}
} // namespace

bool KavroServerUpdater::createLastVersionUri()
{
    return storeUri(
        m_lastVersionUri,
        [this] {
            // The result looks like
            // ".../api/servers/latest?platform=Linux&arch=x86_64&version=...&build=...&ip=...".
            Poco::URI uri(m_updateApiUri);
            uri.addQueryParameter("platform", Poco::Environment::osName());
            uri.addQueryParameter("arch", KavroServer::getOsArchitecture());
            uri.addQueryParameter("version", Version::projectVersion());
            uri.addQueryParameter("build", Version::build());
            addIpParameters(uri);
            return uri;
        },
        "Server Updater: URI for update API is invalid, error: %s", "Server Updater: Cannot build update API URL.");
}

bool KavroServerUpdater::createNotifyErrorsUri()
{
    return storeUri(
        m_notifyErrorsUri,
        [this] {
            Poco::URI uri(m_errorApiUri);
            addIpParameters(uri);
            return uri;
        },
        "Server Updater: URI for error API is invalid, error: %s", "Server Updater: Cannot build error API URI.");
}

namespace
{
// A file of the program's directory as an absolute path, or nothing when
// its text does not read back as a path.
Poco::SharedPtr<Poco::Path> programDirectoryFile(const std::string& fileName)
{
    // An empty "application.dir" leaves a relative path, which makeAbsolute resolves against the
    // working directory. makeDirectory makes the text a directory so that setFileName appends to
    // it instead of replacing its last part.
    Poco::Path path(config().getString("application.dir", ""));
    path.makeDirectory();
    path.setFileName(fileName);
    path.makeAbsolute();
    Poco::Path check;
    // The absolute path is re-parsed, and text that does not read back as a path yields null.
    if (!check.tryParse(path.toString()))
        return nullptr;
    return new Poco::Path(path);
}
} // namespace

bool KavroServerUpdater::createSignaturePath()
{
    m_signaturePath = programDirectoryFile(m_signatureFileName);
    if (!m_signaturePath)
    {
        poco_warning_f1(logger(), "Server Updater: Invalid path (%s) for signature.", m_signatureFileName);
        return false;
    }
    return true;
}

bool KavroServerUpdater::createBinaryPath()
{
    m_binaryPath = programDirectoryFile(getArchiveName());
    if (!m_binaryPath)
    {
        poco_warning_f1(logger(), "Server Updater: Invalid path (%s) for binary(archive)", getArchiveName());
        return false;
    }
    return true;
}

void KavroServerUpdater::httpFallback(Poco::URI& uri)
{
    const bool explicit443 = uri.getSpecifiedPort() == 443;
    uri.setScheme("http");
    if (explicit443)
        uri.setPort(80);
}

std::string KavroServerUpdater::prepareJson() const
{
    Poco::JSON::Array::Ptr errors = new Poco::JSON::Array;
    for (const std::string& text : getErrors())
        errors->add(text);
    Poco::JSON::Object document;
    document.set("errors", errors);
    std::ostringstream out;
    // An indent of 0 writes compact text, for example {"errors":["a","b"]}, or {"errors":[]} when
    // nothing was collected.
    document.stringify(out, 0);
    return out.str();
}

Poco::SharedPtr<Poco::Crypto::RSAKey> KavroServerUpdater::getPublicKey()
{
    try
    {
        // An empty setting selects the PEM built into the resources; otherwise the named file is
        // read whole.
        const std::string path = config().getString(UpdateSettings::PUBLIC_KEY_FILE_KEY, "");
        std::string pem;
        if (path.empty())
        {
            pem = Resources::get(BUILT_IN_KEY_RESOURCE);
        }
        else
        {
            Poco::FileInputStream file(path);
            Poco::StreamCopier::copyToString(file, pem);
        }
        std::istringstream stream(pem);
        // The stream supplies only the public key; the private key stream is null and the
        // passphrase is empty.
        return new Poco::Crypto::RSAKey(&stream, nullptr, "");
    }
    catch (const Poco::Exception& e)
    {
        // On any failure the text goes to the errors container and null is returned.
        // authenticate() then receives a null key.
        notifyError(Poco::format("Server Updater: Cannot extract public key from binary, error: %s", e.displayText()));
    }
    catch (...)
    {
        notifyError("Server Updater: Cannot extract public key from binary");
    }
    return nullptr;
}
