#pragma once

#include <Poco/RegularExpression.h>

#include <memory>
#include <string>
#include <vector>

namespace Poco
{
namespace JWT
{
class Signer;
}
namespace Net
{
class HTTPServerRequest;
class HTTPServerResponse;
} // namespace Net
} // namespace Poco

// Writes the CORS headers of every HTTP answer. An origin is admitted when
// its host matches the allowed-domain list, or when the request carries a
// CORS token (an RS256/RS384/RS512-signed JSON Web Token, header
// "X-Cors-Token" or query parameter "ct") whose "origin" claim names that
// host. Built once at start-up and only read afterwards, from any thread.
class CorsHeaderGenerator
{
public:
    // Configuration key of the PEM file holding the token public key; unset
    // or empty means the built-in key.
    static const std::string PUBLIC_KEY_FILE_KEY;
    // Name of the built-in public key among the program's resources.
    static const std::string BUILT_IN_KEY_RESOURCE;

    // Key from the configuration (or the built-in key).
    explicit CorsHeaderGenerator(const std::vector<std::string>& domains);
    // Key given as PEM text.
    CorsHeaderGenerator(const std::vector<std::string>& domains, const std::string& publicKeyPem);
    ~CorsHeaderGenerator();

    CorsHeaderGenerator(const CorsHeaderGenerator&) = delete;
    CorsHeaderGenerator& operator=(const CorsHeaderGenerator&) = delete;

    // Expression text matching exactly the listed hosts, "*" standing for
    // one or more characters; every other expression character in a domain
    // is taken literally.
    static std::string createHostRegexp(std::vector<std::string> domains);

    // Replaces the token verifier with one for the given PEM public key.
    // A key that cannot be used is logged and leaves no verifier (no token
    // is accepted); returns whether a verifier is in place.
    bool loadCorsTokenSigner(const std::string& publicKeyPem);

    bool hasTokenVerifier() const { return m_corsTokenSigner != nullptr; }

    // True when the whole host matches the allowed-domain expression.
    bool isAllowedHost(const std::string& host) const;

    // True when the request carries a valid token for originHost: the
    // "X-Cors-Token" header when present (even empty), else queryToken (the
    // decoded "ct" query value that the router took out of the URI).
    bool checkCorsToken(const Poco::Net::HTTPServerRequest& request, const std::string& originHost,
                        const std::string& queryToken) const;

    // Verifies one token and checks it was issued for originHost.
    bool verifyToken(const std::string& token, const std::string& originHost) const;

    // Sets Access-Control-Allow-Methods / -Headers for a preflight, and for
    // a request with an Origin header, Access-Control-Allow-Origin when the
    // origin is admitted and always "Vary: Origin".
    void addCorsHeaders(const Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                        const std::string& method, const std::string& queryToken = std::string()) const;

private:
    static std::string configuredPublicKey();

    Poco::RegularExpression m_allowedOriginRegex;
    std::unique_ptr<Poco::JWT::Signer> m_corsTokenSigner;
};
