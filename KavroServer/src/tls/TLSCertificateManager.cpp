/*
 * Runs certificate maintenance in a loop that wakes about once a day. When a key file is
 * configured, it is installed once through the installer, with a self-signed certificate as the
 * fallback when that install fails. Otherwise a self-signed certificate covers a missing or
 * expired one, and then an issued certificate is requested. A failed request schedules a retry on
 * the timer, after a delay from CertificateRetryPolicy that is kept in m_retrySeconds as the base
 * for the next delay. m_attemptMutex serialises the loop thread and the timer thread around the
 * current chain and the retry time.
 */
#include "tls/TLSCertificateManager.h"

#include "app/KavroServer.h"
#include "netext/shared/ToErrorHandler.h"
#include "tls/CertificateRetryPolicy.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>
#include <Poco/JSON/JSONException.h>
#include <Poco/Timespan.h>

#include <algorithm>
#include <cstdint>

namespace
{
const Poco::Timespan k_1_Day(1, 0, 0, 0, 0);
const Poco::Timespan k_1_Hour(0, 1, 0, 0, 0);
const std::string CFG_SERVER_PREFIX = "openSSL.server.";
const std::string CFG_PRIV_KEY_FILE = "privateKeyFile";
} // namespace

long renewalPeriodMillis()
{
    const uint32_t hourMillis = static_cast<uint32_t>(k_1_Hour.totalMilliseconds());
    const uint32_t random = static_cast<uint32_t>(rng().next());
    // With an hour of 3,600,000 ms the result is 86,400,000 - 1,800,000 + random % 3,600,000, so
    // it falls between 84,600,000 and 88,199,999 ms.
    return static_cast<long>(k_1_Day.totalMilliseconds() - hourMillis / 2 + random % hourMillis);
}

TLSCertificateManager::TLSCertificateManager()
    : TLSCertificateManager(std::make_unique<TLSInitializerInstaller>(), std::make_unique<PocoRetryTimer>(),
                            [] { return Poco::Timestamp(); })
{
}

// generator gets a copy of clock before m_clock moves it, because generator is declared first;
// m_retryTime starts at now, which isRetryScheduled reads as no retry pending.
TLSCertificateManager::TLSCertificateManager(std::unique_ptr<CertificateInstaller> installer,
                                             std::unique_ptr<RetryTimer> timer, Clock clock)
    : generator(clock), m_installer(std::move(installer)), m_clock(std::move(clock)),
      m_currentChain("undefined"), m_retryTime(m_clock()), m_timer(std::move(timer))
{
}

TLSCertificateManager::~TLSCertificateManager()
{
    stop();
}

void TLSCertificateManager::run()
{
    maintenanceLoop();
}

void TLSCertificateManager::stop()
{
    m_stopping = true;
    m_stopEvent.set();
    generator.stop();
    m_timer->cancel();
}

void TLSCertificateManager::maintenanceLoop()
{
    const long period = renewalPeriodMillis();
    while (!m_stopping)
    {
        toErrorHandler([this] { doMaintenance(); });
        // tryWait returns true once stop() sets the manual-reset event, and the event stays set,
        // so the loop ends instead of sleeping again.
        if (m_stopEvent.tryWait(period))
            break;
    }
    poco_debug(logger(), "Certificate maintenance ended");
}

void TLSCertificateManager::doMaintenance()
{
    if (config().has(CFG_SERVER_PREFIX + CFG_PRIV_KEY_FILE))
    {
        // A configured certificate is installed once per process.
        if (!m_installer->serverInitialized())
            installCertificateFromConfig();
        return;
    }
    if (!config().getBool("KavroServer.ssl.useLetsEncrypt", true))
    {
        poco_information(logger(), "No TLS certificate: no key file is configured and issued certificates are disabled");
        return;
    }
    // The lock spans both the back-off choice and the request. When a retry is due later than now,
    // the back-off is kept but capped at kMaxSecondsLimit; once its time has passed, the next
    // failure starts again from 0.
    Poco::Mutex::ScopedLock lock(m_attemptMutex);
    // While a retry is pending the back-off goes on; otherwise it starts afresh.
    if (isRetryScheduled())
        m_retrySeconds = std::min(CertificateRetryPolicy::kMaxSecondsLimit, m_retrySeconds.load());
    else
        m_retrySeconds = 0;
    installCertificateFromLetsEncrypt();
}

void TLSCertificateManager::installCertificateFromConfig()
{
    try
    {
        m_installer->installLocalCertificate();
        return;
    }
    catch (const Poco::Exception& e)
    {
        poco_error_f1(logger(), "Failed to initialize TLS context: %s", e.displayText());
    }
    catch (...)
    {
        poco_error(logger(), "Failed to initialize TLS context: unknown error");
    }
    // Reached only after a failed local install, so the listeners still get a certificate.
    m_installer->installCertificate(generator.generateSelfSignedCertificate());
}

void TLSCertificateManager::installCertificateFromLetsEncrypt()
{
    Poco::Mutex::ScopedLock lock(m_attemptMutex);
    try
    {
        // At first the chain is "undefined" and has no certificate, so the first run installs a
        // self-signed certificate before asking the service.
        if (!m_currentChain.isValid() || m_currentChain.isExpired())
        {
            TLSCertificateChain selfSigned = generator.generateSelfSignedCertificate();
            m_installer->installCertificate(selfSigned);
            m_currentChain = selfSigned;
        }
        TLSCertificateChain issued = generator.generateLetsEncryptCertificate();
        m_installer->installCertificate(issued);
        m_currentChain = issued;
        return;
    }
    catch (const Poco::JSON::JSONException& e)
    {
        // JSONException derives from Poco::Exception, so it is caught first to keep its own
        // message.
        logFailure("Error parsing LE certificate response as JSON: " + e.displayText());
    }
    catch (const Poco::Exception& e)
    {
        logFailure("Failed to generate LE certificate: " + e.displayText());
    }
    catch (...)
    {
        logFailure("Failed to generate LE certificate: unknown error");
    }
    // Every failure path reaches this point, shutdown included; the scheduling itself refuses
    // during shutdown.
    scheduleGenerateCertificate(calculateErrorRetry());
}

int TLSCertificateManager::calculateErrorRetry()
{
    // The policy gets the previous delay, and its result becomes the base for the next failure.
    const int retry = CertificateRetryPolicy::fromConfig(config()).next(m_retrySeconds);
    m_retrySeconds = retry;
    return retry;
}

void TLSCertificateManager::scheduleGenerateCertificate(int seconds)
{
    Poco::Mutex::ScopedLock lock(m_attemptMutex);
    // Only one retry is pending at a time: a second failure while one is due does not move it.
    if (m_stopping || isRetryScheduled())
        return;
    // Seconds become microseconds for Timestamp arithmetic, so 60 seconds adds 60,000,000.
    m_retryTime = m_clock() + Poco::Timespan(seconds, 0).totalMicroseconds();
    poco_information_f1(logger(), "Certificate request retry in %d seconds", seconds);
    m_timer->schedule(m_retryTime, [this] { retryGenerateCertificate(); });
}

bool TLSCertificateManager::isRetryScheduled() const
{
    Poco::Mutex::ScopedLock lock(m_attemptMutex);
    return m_clock() < m_retryTime;
}

void TLSCertificateManager::retryGenerateCertificate()
{
    Poco::Mutex::ScopedLock lock(m_attemptMutex);
    if (m_stopping)
        return;
    installCertificateFromLetsEncrypt();
}

void TLSCertificateManager::logFailure(const std::string& text) const
{
    if (m_stopping)
        poco_debug(logger(), text);
    else
        poco_error(logger(), text);
}

TLSCertificateChain TLSCertificateManager::currentChain() const
{
    Poco::Mutex::ScopedLock lock(m_attemptMutex);
    return m_currentChain;
}
