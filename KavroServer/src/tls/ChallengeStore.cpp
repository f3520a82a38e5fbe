/*
 * Holds the service token and the ACME challenge values under one mutex, each stamped with the
 * injected clock's time when it is stored. Expiry is checked lazily: reads drop an entry they find
 * expired, and addAcme sweeps every expired ACME entry before it tests capacity. readValue and
 * isValidAcmeToken are stateless helpers that bound what a request can make the store read or
 * keep.
 */
#include "tls/ChallengeStore.h"

#include <cctype>
#include <istream>

const char* const ChallengeStore::RESERVED_KEY = "KAVRO_AUTH_CHALLENGE";

ChallengeStore::ChallengeStore(Clock clock) : m_clock(std::move(clock))
{
}

std::string ChallengeStore::readValue(std::istream& body)
{
    // The buffer is sized to the limit and then shrunk to what was actually read, so a short body
    // leaves no padding.
    std::string bytes(kMaxValueBytes, '\0');
    body.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(body.gcount()));
    const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    std::size_t start = 0;
    while (start < bytes.size() && isSpace(bytes[start]))
        ++start;
    // Example: a body "  abc def\n" yields "abc", and an empty or all-space body yields an empty
    // string.
    std::size_t end = start;
    while (end < bytes.size() && !isSpace(bytes[end]))
        ++end;
    return bytes.substr(start, end - start);
}

bool ChallengeStore::isValidAcmeToken(const std::string& token)
{
    if (token.empty() || token.size() > kMaxAcmeTokenLength || token == RESERVED_KEY)
        return false;
    for (const char c : token)
    {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                             c == '-';
        if (!allowed)
            return false;
    }
    return true;
}

ChallengeStore::AddResult ChallengeStore::addAcme(const std::string& token, const std::string& value)
{
    if (!isValidAcmeToken(token))
        return AddResult::InvalidToken;
    Poco::FastMutex::ScopedLock lock(m_mutex);
    const Poco::Timestamp now = m_clock();
    // Sweeping first keeps expired entries from counting toward kMaxAcmeEntries.
    dropExpired(now);
    auto found = m_acme.find(token);
    // Only a new token is refused when the store is full; an existing one is replaced and its
    // lifetime restarts.
    if (found == m_acme.end() && m_acme.size() >= kMaxAcmeEntries)
        return AddResult::Full;
    m_acme[token] = Entry{value, now};
    return AddResult::Stored;
}

Poco::SharedPtr<std::string> ChallengeStore::getAcme(const std::string& token)
{
    if (!isValidAcmeToken(token))
        return nullptr;
    Poco::FastMutex::ScopedLock lock(m_mutex);
    auto found = m_acme.find(token);
    if (found == m_acme.end())
        return nullptr;
    if (expired(found->second, m_clock()))
    {
        m_acme.erase(found);
        return nullptr;
    }
    // The caller gets its own copy of the value.
    return new std::string(found->second.value);
}

void ChallengeStore::removeAcme(const std::string& token)
{
    Poco::FastMutex::ScopedLock lock(m_mutex);
    m_acme.erase(token);
}

void ChallengeStore::setToken(const std::string& token)
{
    Poco::FastMutex::ScopedLock lock(m_mutex);
    m_token = Entry{token, m_clock()};
    m_hasToken = true;
}

Poco::SharedPtr<std::string> ChallengeStore::getToken()
{
    Poco::FastMutex::ScopedLock lock(m_mutex);
    if (!m_hasToken)
        return nullptr;
    if (expired(m_token, m_clock()))
    {
        m_hasToken = false;
        m_token = Entry();
        return nullptr;
    }
    return new std::string(m_token.value);
}

void ChallengeStore::removeToken()
{
    Poco::FastMutex::ScopedLock lock(m_mutex);
    m_hasToken = false;
    m_token = Entry();
}

void ChallengeStore::clear()
{
    Poco::FastMutex::ScopedLock lock(m_mutex);
    m_acme.clear();
    m_hasToken = false;
    m_token = Entry();
}

bool ChallengeStore::expired(const Entry& entry, const Poco::Timestamp& now) const
{
    // Timestamp differences are in microseconds, so the 300000 ms lifetime is compared as
    // 300000000, and an entry exactly that old counts as expired.
    return now - entry.stored >= kLifetimeMs * 1000;
}

void ChallengeStore::dropExpired(const Poco::Timestamp& now)
{
    for (auto it = m_acme.begin(); it != m_acme.end();)
    {
        if (expired(it->second, now))
            it = m_acme.erase(it);
        else
            ++it;
    }
}
