#pragma once

#include <Poco/Mutex.h>
#include <Poco/SharedPtr.h>
#include <Poco/Timestamp.h>

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>

// The values through which the certificate service checks that this server
// answers at its addresses, kept while a certificate request runs:
//  - the service's token, handed out on "/auth-token";
//  - ACME challenge values posted to "/.well-known/acme-challenge/<token>".
// The two live apart, so a client of the ACME route can neither read nor
// replace the service's token. Every entry expires a fixed time after it was
// stored; storing a key again replaces its value and restarts its lifetime.
// All operations lock the store.
class ChallengeStore
{
public:
    using Clock = std::function<Poco::Timestamp()>;

    static constexpr Poco::Timestamp::TimeDiff kLifetimeMs = 300000;
    static constexpr std::size_t kMaxAcmeEntries = 100;
    static constexpr std::size_t kMaxAcmeTokenLength = 128;
    // The key of the service's token; never an ACME token.
    static const char* const RESERVED_KEY;

    enum class AddResult
    {
        Stored,
        InvalidToken,
        Full,
    };

    explicit ChallengeStore(Clock clock = [] { return Poco::Timestamp(); });

    // At most this many bytes of a posted challenge body are read.
    static constexpr std::size_t kMaxValueBytes = 512;

    // The first whitespace-delimited word of at most kMaxValueBytes bytes
    // of the body (leading white space skipped); the rest is not read.
    static std::string readValue(std::istream& body);

    // [A-Za-z0-9_-]{1,128}, and not the reserved key.
    static bool isValidAcmeToken(const std::string& token);

    // Refuses an invalid token, and a new token while kMaxAcmeEntries live
    // entries are held; replacing a held token is always allowed.
    AddResult addAcme(const std::string& token, const std::string& value);
    // Null when the token is invalid, absent or expired.
    Poco::SharedPtr<std::string> getAcme(const std::string& token);
    void removeAcme(const std::string& token);

    void setToken(const std::string& token);
    // Null when no token is held or it has expired.
    Poco::SharedPtr<std::string> getToken();
    void removeToken();

    // Drops the token and every ACME entry.
    void clear();

private:
    struct Entry
    {
        std::string value;
        Poco::Timestamp stored;
    };

    bool expired(const Entry& entry, const Poco::Timestamp& now) const;
    void dropExpired(const Poco::Timestamp& now);

    Clock m_clock;
    Poco::FastMutex m_mutex;
    std::map<std::string, Entry> m_acme;
    bool m_hasToken = false;
    Entry m_token;
};
