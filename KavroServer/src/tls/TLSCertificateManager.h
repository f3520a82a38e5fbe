#pragma once

#include "tls/CertificateInstaller.h"
#include "tls/RetryTimer.h"
#include "tls/TLSCertificateChain.h"
#include "tls/TLSCertificateGenerator.h"

#include <Poco/Event.h>
#include <Poco/Mutex.h>
#include <Poco/Runnable.h>
#include <Poco/Timestamp.h>

#include <atomic>
#include <functional>
#include <memory>

// Keeps a server certificate installed for the TLS listeners. Runs on the
// worker pool: once at start and then about once a day it installs the
// configured key and certificate files (once per process), or, when issued
// certificates are enabled, a certificate from the certificate service (a
// self-signed one first while the current one is missing or expired), with a
// retry timer whose delay grows after each failure. stop() ends the loop, a
// running request and a pending retry at once.
class TLSCertificateManager : public Poco::Runnable
{
public:
    using Clock = std::function<Poco::Timestamp()>;

    // The process's TLS set-up, the framework's timer (its thread starts
    // with the first retry) and the system clock.
    TLSCertificateManager();
    TLSCertificateManager(std::unique_ptr<CertificateInstaller> installer, std::unique_ptr<RetryTimer> timer,
                          Clock clock);
    ~TLSCertificateManager() override;

    TLSCertificateManager(const TLSCertificateManager&) = delete;
    TLSCertificateManager& operator=(const TLSCertificateManager&) = delete;

    // The maintenance loop; returns once stop() was called.
    void run() override;
    // Ends the loop's sleep, aborts a running request, drops a pending retry
    // and waits for a retry that is running. Further requests are refused.
    void stop();

    void maintenanceLoop();
    void doMaintenance();
    void installCertificateFromConfig();
    void installCertificateFromLetsEncrypt();
    int calculateErrorRetry();
    void scheduleGenerateCertificate(int seconds);
    bool isRetryScheduled() const;
    void retryGenerateCertificate();

    int retrySeconds() const { return m_retrySeconds; }
    TLSCertificateChain currentChain() const;

    TLSCertificateGenerator generator;

private:
    // A failed request is an error, except when shutdown ended it.
    void logFailure(const std::string& text) const;

    std::unique_ptr<CertificateInstaller> m_installer;
    Clock m_clock;
    TLSCertificateChain m_currentChain;     // guarded by m_attemptMutex
    std::atomic<int> m_retrySeconds{0};
    Poco::Timestamp m_retryTime;            // guarded by m_attemptMutex
    mutable Poco::Mutex m_attemptMutex;     // recursive
    std::atomic<bool> m_stopping{false};
    Poco::Event m_stopEvent{Poco::Event::EVENT_MANUALRESET};
    // Last, so that it goes first: its thread may run a retry on the members above.
    std::unique_ptr<RetryTimer> m_timer;
};

// The maintenance period in milliseconds: one day minus half an hour plus a
// random part of an hour (23.5 to 24.5 hours).
long renewalPeriodMillis();
