/*
 * Builds the process's TLS contexts through Poco's SSLManager. A server context comes either from
 * the configured key and certificate files, where installLocalCertificate adjusts the framework's
 * own default context, or from a TLSCertificateChain, where installCertificate builds a new
 * context and hands it to the manager. The client context is set up on its first request. CA
 * certificates come from a configured location, from a bundle file found in the probe directories,
 * or, failing both, from the embedded cacert.pem, whose PEM text is added to a context's store one
 * certificate at a time. Nested calls take m_mutex again, which relies on Poco::Mutex being
 * recursive.
 */
#include "tls/TLSInitializer.h"

#include "app/KavroServer.h"
#include "app/Resources.h"
#include "netext/tls/KavroSecureStreamSocketImpl.h"
#include "tls/ProtocolFloor.h"
#include "tls/ServerChain.h"
#include "tls/TlsErrorText.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Format.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/Utility.h>
#include <Poco/SingletonHolder.h>
#include <Poco/StringTokenizer.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>

namespace
{
const std::string CFG_SERVER_PREFIX = "openSSL.server.";
const std::string CFG_CLIENT_PREFIX = "openSSL.client.";
const std::string CFG_CA_LOCATION = "caConfig";
const std::string CFG_CA_BUNDLE = "caBundle";
const std::string CFG_VER_MODE = "verificationMode";
const std::string CFG_PRIV_KEY_FILE = "privateKeyFile";
const std::string CFG_VER_DEPTH = "verificationDepth";
const std::string CFG_ENABLE_DEFAULT_CA = "loadDefaultCAFile";
const std::string CFG_CIPHER_LIST = "cipherList";
// Both spellings are read; a value under this key overrides one under cipherList.
const std::string CFG_CYPHER_LIST = "cypherList";
// No 3DES (64-bit blocks) in the default list.
const std::string VAL_CIPHER_LIST = "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-SHA256:"
                                    "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:AES128-SHA:AES256-SHA";
const std::string CFG_DELEGATE_HANDLER = "privateKeyPassphraseHandler.name";
const std::string VAL_DELEGATE_HANDLER = "KeyFileHandler";
const std::string CFG_CERTIFICATE_HANDLER = "invalidCertificateHandler.name";
const std::string VAL_CERTIFICATE_HANDLER = "RejectCertificateHandler";
const std::string CFG_CACHE_SESSIONS = "cacheSessions";
const std::string CFG_SESSION_ID_CONTEXT = "sessionIdContext";
const std::string CFG_SESSION_CACHE_SIZE = "sessionCacheSize";
const std::string CFG_SESSION_TIMEOUT = "sessionTimeout";
const std::string CFG_EXTENDED_VERIFICATION = "extendedVerification";
const std::string CFG_REQUIRE_TLSV1 = "requireTLSv1";
const std::string CFG_REQUIRE_TLSV1_1 = "requireTLSv1_1";
const std::string CFG_REQUIRE_TLSV1_2 = "requireTLSv1_2";

// Must match a whole line exactly for addCaBundleToContext to end a certificate there.
const char* const kEndCertificateLine = "-----END CERTIFICATE-----";

void setIfAbsent(const std::string& key, const std::string& value)
{
    if (!config().has(key))
        config().setString(key, value);
}

// TLS 1.2 is the floor unless a lower one is configured; the framework reads
// the same keys when it builds a default context itself.
void defaultToTls12Floor(const std::string& prefix)
{
    // With requireTLSv1_1=true nothing is set, so the lower floor stays; with neither key set,
    // requireTLSv1_2 becomes true unless it is already configured.
    const bool lower = config().getBool(prefix + CFG_REQUIRE_TLSV1, false) ||
                       config().getBool(prefix + CFG_REQUIRE_TLSV1_1, false);
    if (!lower)
        setIfAbsent(prefix + CFG_REQUIRE_TLSV1_2, "true");
}

// Gives a server context the configured floor; a floor below TLS 1.2 is
// announced, as it lowers the context's security level too.
void applyServerProtocolFloor(const Poco::Net::Context::Ptr& context)
{
    const ProtocolFloor floor = protocolFloorFrom(config(), CFG_SERVER_PREFIX);
    applyProtocolFloor(context->sslContext(), floor);
    if (floor.belowTls12())
    {
        poco_warning(logger(), protocolFloorWarning(floor));
    }
}

// Deleters for unique_ptr, so each parsed certificate and each memory BIO is freed on every path
// through a loop round.
struct X509Deleter
{
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct BioDeleter
{
    void operator()(BIO* bio) const { BIO_free(bio); }
};

bool alreadyInStore(unsigned long error)
{
    // X509_STORE_add_cert reports a certificate that is already in the store this way; bundles
    // added again, as defaultClientContext does on each call, are therefore not logged as errors.
    return ERR_GET_LIB(error) == ERR_LIB_X509 && ERR_GET_REASON(error) == X509_R_CERT_ALREADY_IN_HASH_TABLE;
}
} // namespace

TLSInitializer& TLSInitializer::instance()
{
    static Poco::SingletonHolder<TLSInitializer> holder;
    return *holder.get();
}

const std::vector<std::string>& TLSInitializer::defaultProbeDirectories()
{
    // Order matters: findCABundle keeps the last readable match, so a later directory wins over an
    // earlier one.
    static const std::vector<std::string> directories = {"/etc/pki/CA/certs", "/etc/ssl/certs", "/opt/ssl/certs",
                                                         "/usr/lib/ssl/certs"};
    return directories;
}

const std::vector<std::string>& TLSInitializer::probeFileNames()
{
    static const std::vector<std::string> names = {"ca-bundle.crt", "ca-bundle.pem", "ca-certificates.crt",
                                                   "cacert.pem"};
    return names;
}

TLSInitializer::TLSInitializer(std::vector<std::string> probeDirectories)
    : m_probeDirectories(std::move(probeDirectories))
{
    // The server handler names and the CA search are settled at construction, before any server
    // context is built from the configuration.
    setIfAbsent(CFG_SERVER_PREFIX + CFG_DELEGATE_HANDLER, VAL_DELEGATE_HANDLER);
    setIfAbsent(CFG_SERVER_PREFIX + CFG_CERTIFICATE_HANDLER, VAL_CERTIFICATE_HANDLER);
    findCABundle(CFG_SERVER_PREFIX);
}

bool TLSInitializer::serverInitialized() const
{
    Poco::Mutex::ScopedLock lock(m_mutex);
    return m_serverInitialized;
}

Poco::Net::Context::Ptr TLSInitializer::defaultServerContext() const
{
    Poco::Mutex::ScopedLock lock(m_mutex);
    // Until an install has succeeded, callers get an exception instead of whatever context
    // SSLManager would return.
    if (!m_serverInitialized)
        throw Poco::ApplicationException("TLS server context is not initialized");
    return Poco::Net::SSLManager::instance().defaultServerContext();
}

Poco::Net::Context::Ptr TLSInitializer::defaultClientContext()
{
    Poco::Mutex::ScopedLock lock(m_mutex);
    // Defaults go into the configuration only on the first call; SSLManager builds the default
    // client context from them.
    if (!m_clientInitialized)
    {
        setIfAbsent(CFG_CLIENT_PREFIX + CFG_DELEGATE_HANDLER, VAL_DELEGATE_HANDLER);
        setIfAbsent(CFG_CLIENT_PREFIX + CFG_CERTIFICATE_HANDLER, VAL_CERTIFICATE_HANDLER);
        // Outbound peers are checked, host name included.
        setIfAbsent(CFG_CLIENT_PREFIX + CFG_VER_MODE, "relaxed");
        setIfAbsent(CFG_CLIENT_PREFIX + CFG_EXTENDED_VERIFICATION, "true");
        defaultToTls12Floor(CFG_CLIENT_PREFIX);
        findCABundle(CFG_CLIENT_PREFIX);
    }
    Poco::Net::Context::Ptr context = Poco::Net::SSLManager::instance().defaultClientContext();
    // Runs on every call, so the bundle is added again each time; the duplicates are passed over
    // quietly through alreadyInStore.
    addCaBundleToContext(context, CFG_CLIENT_PREFIX, config().getString(CFG_CLIENT_PREFIX + CFG_CA_BUNDLE, ""));
    m_clientInitialized = true;
    return context;
}

void TLSInitializer::installCertificate(const TLSCertificateChain& chain)
{
    Poco::Mutex::ScopedLock lock(m_mutex);
    try
    {
        // Errors are logged rather than thrown, and m_serverInitialized then stays as it was.
        createTLSContext(chain);
        m_serverInitialized = true;
        poco_information_f2(logger(), "TLS context initialized using %s certificate <%s>", chain.description(),
                            chain.fingerprint());
    }
    catch (const Poco::Exception& e)
    {
        poco_error_f1(logger(), "Failed to initialize TLS context: %s", e.displayText());
    }
    catch (...)
    {
        poco_error(logger(), "Failed to initialize TLS context: error unknown");
    }
}

void TLSInitializer::installLocalCertificate()
{
    const std::string keyFile = CFG_SERVER_PREFIX + CFG_PRIV_KEY_FILE;
    // Thrown when privateKeyFile is absent; the configuration is left unchanged in that case.
    if (!config().has(keyFile))
        throw Poco::ApplicationException("local certificate is not configured properly");
    poco_information_f1(logger(), "Initializing TLS context with provided certificate '%s'", config().getString(keyFile));
    // These defaults are written before SSLManager's defaultServerContext below, which builds the
    // context from these keys on its first call; inbound peers are not verified unless configured
    // otherwise.
    setIfAbsent(CFG_SERVER_PREFIX + CFG_VER_MODE, "none");
    defaultToTls12Floor(CFG_SERVER_PREFIX);

    Poco::Mutex::ScopedLock lock(m_mutex);
    Poco::Net::Context::Ptr context = Poco::Net::SSLManager::instance().defaultServerContext();
    applyServerProtocolFloor(context);
    KavroSecureStreamSocketImpl::prepareContext(context);
    // The CA store is filled before settleServerChain, which searches it once for the chain.
    addCaBundleToContext(context, CFG_SERVER_PREFIX, config().getString(CFG_SERVER_PREFIX + CFG_CA_BUNDLE, ""));
    settleServerChain(context->sslContext());
    m_serverInitialized = true;
    poco_information(logger(), "TLS context initialized using provided certificate");
}

void TLSInitializer::findCABundle(const std::string& prefix)
{
    Poco::Mutex::ScopedLock lock(m_mutex);
    // A configured CA location ends the search, and the caBundle key is then left as configured.
    if (!config().getString(prefix + CFG_CA_LOCATION, "").empty())
        return;

    std::string found;
    for (const std::string& directory : m_probeDirectories)
    {
        for (const std::string& name : probeFileNames())
        {
            const std::string path = directory + "/" + name;
            try
            {
                Poco::File file(path);
                // Every candidate is tested, and a later readable match replaces an earlier one.
                if (file.exists() && file.isFile() && file.canRead())
                    found = path;
            }
            catch (const Poco::Exception&)
            {
                // An unreachable candidate is no candidate.
            }
        }
    }
    // An empty location is written when nothing was found, and the embedded bundle text is then
    // stored under caBundle for addCaBundleToContext.
    config().setString(prefix + CFG_CA_LOCATION, found);
    if (found.empty())
        config().setString(prefix + CFG_CA_BUNDLE, loadCaCertBundle());
}

std::string TLSInitializer::loadCaCertBundle()
{
    try
    {
        return Resources::get("cacert.pem");
    }
    catch (const Poco::Exception& e)
    {
        poco_error_f1(logger(), "TLSInitializer: Cannot extract cacert bundle from binary, error: %s", e.displayText());
    }
    catch (...)
    {
        poco_error(logger(), "TLSInitializer: Cannot extract cacert bundle from binary");
    }
    return std::string();
}

void TLSInitializer::addCaBundleToContext(Poco::Net::Context::Ptr context, const std::string& name,
                                          const std::string& bundle)
{
    Poco::Mutex::ScopedLock lock(m_mutex);
    if (bundle.empty())
    {
        poco_information(logger(), "CA bundle is empty; skipping");
        return;
    }

    // SSL_CTX_get_cert_store returns the context's own store, not a copy, so nothing is freed
    // here.
    X509_STORE* store = SSL_CTX_get_cert_store(context->sslContext());
    std::string buffer;
    std::string::size_type start = 0;
    // Lines are gathered until an END CERTIFICATE line, and the gathered text is parsed as one
    // certificate; a bundle of two certificates is parsed twice, and any text after the last END
    // line is never parsed.
    while (start < bundle.size())
    {
        std::string::size_type end = bundle.find('\n', start);
        if (end == std::string::npos)
            end = bundle.size();
        const std::string line = bundle.substr(start, end - start);
        start = end + 1;
        buffer += line;
        buffer += '\n';
        if (line != kEndCertificateLine)
            continue;

        // Cleared so that lastTlsErrorText reports this certificate's failure and not an older
        // one.
        ERR_clear_error();
        // The BIO reads buffer in place, so buffer must not change until the BIO is freed at the
        // end of this round.
        std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(buffer.data(), static_cast<int>(buffer.size())));
        // The PEM reader skips text before the BEGIN line, so comment lines between certificates
        // do no harm.
        std::unique_ptr<X509, X509Deleter> certificate(
            bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
        if (certificate)
        {
            ERR_clear_error();
            if (X509_STORE_add_cert(store, certificate.get()) != 1)
            {
                const unsigned long error = ERR_peek_last_error();
                if (!alreadyInStore(error))
                {
                    poco_error_f2(logger(), "Failed to add certificate to CA store (%s): %s", name, lastTlsErrorText());
                }
            }
        }
        else
        {
            poco_error_f1(logger(), "Failed to load CA bundle: could not add certificate: %s", lastTlsErrorText());
            poco_error_f1(logger(), "Invalid certificate follows:\n%s", buffer);
        }
        ERR_clear_error();
        buffer.clear();
    }
}

void TLSInitializer::createTLSContext(const TLSCertificateChain& chain)
{
    Poco::Mutex::ScopedLock lock(m_mutex);
    const std::string& p = CFG_SERVER_PREFIX;
    Poco::Util::AbstractConfiguration& cfg = config();

    const std::string caLocation = cfg.getString(p + CFG_CA_LOCATION, "");
    Poco::Net::Context::VerificationMode mode = Poco::Net::Context::VERIFY_NONE;
    // An absent value or "none" gives VERIFY_NONE; any other value, such as "relaxed", goes
    // through the framework's conversion.
    if (cfg.has(p + CFG_VER_MODE) && cfg.getString(p + CFG_VER_MODE) != "none")
        mode = Poco::Net::Utility::convertVerificationMode(cfg.getString(p + CFG_VER_MODE));
    const int depth = cfg.getInt(p + CFG_VER_DEPTH, 9);
    // The default CA paths are loaded by default only when a CA location was found or configured.
    const bool loadDefaultCa = cfg.getBool(p + CFG_ENABLE_DEFAULT_CA, !caLocation.empty());
    std::string ciphers = cfg.getString(p + CFG_CIPHER_LIST, VAL_CIPHER_LIST);
    ciphers = cfg.getString(p + CFG_CYPHER_LIST, ciphers);

    Poco::Net::Context::Ptr context =
        new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, caLocation, mode, depth, loadDefaultCa, ciphers);
    applyServerProtocolFloor(context);
    KavroSecureStreamSocketImpl::prepareContext(context);
    context->enableSessionCache(cfg.getBool(p + CFG_CACHE_SESSIONS, false),
                                cfg.getString(p + CFG_SESSION_ID_CONTEXT, cfg.getString("application.name", "")));
    if (cfg.has(p + CFG_SESSION_CACHE_SIZE))
        context->setSessionCacheSize(static_cast<std::size_t>(cfg.getInt(p + CFG_SESSION_CACHE_SIZE)));
    if (cfg.has(p + CFG_SESSION_TIMEOUT))
        context->setSessionTimeout(cfg.getInt(p + CFG_SESSION_TIMEOUT));
    context->enableExtendedCertificateVerification(cfg.getBool(p + CFG_EXTENDED_VERIFICATION, false));

    // Added before the certificate, so settleServerChain below can search the full store.
    addCaBundleToContext(context, p, cfg.getString(p + CFG_CA_BUNDLE, ""));

    // Checked only after the context is built; throwing here leaves the manager's current server
    // context untouched, because the handover is the last step.
    if (!chain.certificate() || !chain.privateKey())
        throw Poco::InvalidArgumentException("certificate chain without a certificate or a key");
    context->useCertificate(*chain.certificate());
    // With an intermediate added, settleServerChain finds a chain and leaves it as it is; without
    // one, it searches once.
    if (chain.hasIntermediate())
        context->addChainCertificate(*chain.intermediateCertificate());
    context->usePrivateKey(*chain.privateKey());
    settleServerChain(context->sslContext());

    Poco::Net::SSLManager& manager = Poco::Net::SSLManager::instance();
    manager.initializeServer(manager.serverPassphraseHandler(), manager.serverCertificateHandler(), context);
}
