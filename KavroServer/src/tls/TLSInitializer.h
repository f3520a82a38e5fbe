#pragma once

#include "tls/TLSCertificateChain.h"

#include <Poco/Mutex.h>
#include <Poco/Net/Context.h>

#include <string>
#include <vector>

// The process-wide owner of the server's TLS set-up on top of the
// framework's SSL manager: trust anchors for both directions (a CA file found
// on the host, else the built-in bundle), the server context built from a
// certificate chain or from the configured key file, and the client context
// of every outbound HTTPS request. Settings live in the application
// configuration under "openSSL.server." and "openSSL.client.".
//
// Every operation takes the instance's recursive mutex.
class TLSInitializer
{
public:
    static TLSInitializer& instance();

    // Directories probed for a CA file, in probe order.
    static const std::vector<std::string>& defaultProbeDirectories();
    // CA file names tried in each directory, in probe order.
    static const std::vector<std::string>& probeFileNames();

    // Fills in the server handler names where absent and searches the CA
    // file for the server side, probing the given directories.
    explicit TLSInitializer(std::vector<std::string> probeDirectories = defaultProbeDirectories());
    virtual ~TLSInitializer() = default;

    TLSInitializer(const TLSInitializer&) = delete;
    TLSInitializer& operator=(const TLSInitializer&) = delete;

    // True once a server context has been installed; never reset.
    bool serverInitialized() const;

    // The framework's current default server context; refused
    // (Poco::ApplicationException) before a server context was installed.
    Poco::Net::Context::Ptr defaultServerContext() const;

    // The framework's default client context. The first call fills in the
    // client defaults and searches the CA file; every call adds the
    // configured client bundle (certificates already present are skipped).
    Poco::Net::Context::Ptr defaultClientContext();

    // Builds a server context from the chain and makes it the framework's
    // default; logs every failure and keeps the previous context then.
    void installCertificate(const TLSCertificateChain& chain);

    // Has the framework build the server context from the configured key and
    // certificate files. Throws when no key file is configured and passes on
    // the framework's failures.
    void installLocalCertificate();

    // Nothing to release: the framework's SSL manager owns the contexts.
    void shutdown() {}

    // --- building blocks, public for tests ----------------------------------

    // Keeps a configured prefix + "caConfig"; otherwise writes the last
    // readable candidate in probe order (or the empty text), and the built-in
    // bundle to prefix + "caBundle" when nothing was found.
    void findCABundle(const std::string& prefix);

    // The built-in CA bundle, or the empty text when it cannot be produced.
    std::string loadCaCertBundle();

    // Adds every PEM certificate of the bundle to the context's trust store.
    // A certificate counts only where its end line stands alone on an LF
    // line; name is the key prefix used in messages.
    void addCaBundleToContext(Poco::Net::Context::Ptr context, const std::string& name, const std::string& bundle);

    // A server context from the chain and the "openSSL.server." keys, made
    // the framework's default server context on success.
    void createTLSContext(const TLSCertificateChain& chain);

private:
    bool m_serverInitialized = false;
    bool m_clientInitialized = false;
    mutable Poco::Mutex m_mutex;
    std::vector<std::string> m_probeDirectories;
};
