#pragma once

#include "app/ConnectionCanceller.h"
#include "tls/ChallengeStore.h"
#include "tls/TLSCertificateChain.h"

#include <Poco/JSON/Object.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/SharedPtr.h>
#include <Poco/URI.h>

#include <atomic>
#include <cstddef>
#include <iosfwd>
#include <set>
#include <string>

class KavroHTTPClientSession;

// Where server certificates come from: a self-signed certificate made here,
// or one issued by the certificate service ("KavroServer.hostApiUrl" +
// "/le/generate"), which checks during the request that this server answers
// at its addresses through the challenge store.
class TLSCertificateGenerator
{
public:
    // The store key of the service's token.
    static const char* const KAVRO_CHALLENGE_KEY;
    // A request takes at most this many attempts (the first and the token rounds).
    static constexpr int kMaxAttempts = 5;
    static constexpr int kRequestTimeoutSeconds = 600;
    // The most of the service's answer that is read: a key, a certificate
    // and its issuer's chain in PEM take a few KiB.
    static constexpr std::size_t kAnswerMaxBytes = 64 * 1024;

    explicit TLSCertificateGenerator(ChallengeStore::Clock clock = [] { return Poco::Timestamp(); });
    virtual ~TLSCertificateGenerator() = default;

    TLSCertificateGenerator(const TLSCertificateGenerator&) = delete;
    TLSCertificateGenerator& operator=(const TLSCertificateGenerator&) = delete;

    // True while an issued-certificate request runs.
    bool generatingLECert() const { return m_generating; }

    // The ACME challenge store (see ChallengeStore for the refusals).
    ChallengeStore::AddResult addChallenge(const std::string& token, const std::string& value);
    Poco::SharedPtr<std::string> getChallenge(const std::string& token);
    void removeChallenge(const std::string& token);
    // The service's token while an attempt that carries it runs.
    Poco::SharedPtr<std::string> getAuthToken();

    // Ends the generating state and empties the store.
    void cancelCertificateGeneration();

    TLSCertificateChain generateSelfSignedCertificate();

    // Requests an issued certificate; throws on every failure. The
    // generating state lasts for the request, and the store is empty after it.
    TLSCertificateChain generateLetsEncryptCertificate();

    // Sends the request and repeats it with each token the service hands
    // out in a 401 answer, up to kMaxAttempts attempts; returns the last
    // answer's body with its head in response. Each attempt goes out on a
    // fresh connection; the body of a 401 answer is not read.
    std::istream& requestLetsEncryptCertificate(KavroHTTPClientSession& session, Poco::Net::HTTPResponse& response,
                                                const std::string& token);

    // A chain from the service's JSON answer ("privkey", "cert", "chain"),
    // of which at most kAnswerMaxBytes are read (Poco::DataException past
    // them). Throws Poco::JSON::JSONException for a body that is not JSON, the
    // framework's conversion or crypto exceptions for missing or unreadable
    // items, and Poco::ApplicationException when the key does not belong to
    // the certificate. The thread's OpenSSL error queue is empty afterwards.
    static TLSCertificateChain parseResponse(std::istream& in);
    static std::string getJsonValue(const Poco::JSON::Object::Ptr& object, const char* key);

    // The token of a "WWW-Authenticate" value: the non-space run after
    // "token=" at a word start; empty when there is none.
    static std::string findServiceToken(const std::string& wwwAuthenticate);
    // {"addresses":[...]} in the given order, compact.
    static std::string requestBody(const std::set<std::string>& addresses);

    // Ends a running request at once and refuses further ones (shutdown).
    void stop();

private:
    void checkNotStopped() const;
    void addAuthorization(Poco::Net::HTTPRequest& request, const Poco::URI& uri, const std::string& token) const;

    std::atomic<bool> m_generating{false};
    std::atomic<bool> m_stopped{false};
    ChallengeStore m_store;
    // Ends the request in progress at stop().
    ConnectionCanceller m_canceller;
};
