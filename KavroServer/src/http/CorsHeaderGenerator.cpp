/*
 * Decides whether a cross-origin request gets an Access-Control-Allow-Origin header, and writes
 * the CORS headers of an answer. The constructors build an anchored expression from the domain
 * list and load an RSA public key into a JWT verifier; both stay fixed afterwards and are only
 * read. For each request, addCorsHeaders takes the host of the Origin header and admits it through
 * that expression or, failing that, through checkCorsToken. checkCorsToken picks the header or
 * query token and hands it to verifyToken. verifyToken checks the signature, then the exp and nbf
 * claims, then matches the token's origin host, turned into an expression the same way, against
 * the request's host.
 */
#include "http/CorsHeaderGenerator.h"

#include "app/Resources.h"

#include <Poco/Crypto/RSAKey.h>
#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/FileStream.h>
#include <Poco/JSON/Object.h>
#include <Poco/JWT/Signer.h>
#include <Poco/JWT/Token.h>
#include <Poco/Logger.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/StreamCopier.h>
#include <Poco/Timestamp.h>
#include <Poco/URI.h>
#include <Poco/Util/Application.h>

#include <cctype>
#include <sstream>

const std::string CorsHeaderGenerator::PUBLIC_KEY_FILE_KEY = "KavroServer.corsTokenPublicKeyFile";
const std::string CorsHeaderGenerator::BUILT_IN_KEY_RESOURCE = "cors_public_key.pem";

namespace
{
// Uses the application's logger when the call succeeds; the catch falls back to a logger named
// after the class.
Poco::Logger& corsLogger()
{
    try
    {
        return Poco::Util::Application::instance().logger();
    }
    catch (const Poco::Exception&)
    {
        // No application object (a test of this class alone).
        return Poco::Logger::get("CorsHeaderGenerator");
    }
}

// A registered claim holding a time ("exp", "nbf") as seconds since the epoch.
bool readTimeClaim(const Poco::JSON::Object& payload, const std::string& name, double& seconds)
{
    // When the claim is absent, returns false and leaves seconds untouched. A value that cannot
    // convert to double throws, and verifyToken's catch turns that into a refusal.
    if (!payload.has(name))
        return false;
    seconds = payload.get(name).convert<double>();
    return true;
}

// The token must not be expired and must already be valid.
bool timeClaimsAccept(const Poco::JSON::Object& payload)
{
    // Current time in fractional seconds, e.g. 1500000000250000 microseconds gives 1500000000.25,
    // compared directly with the claim values.
    const double now = static_cast<double>(Poco::Timestamp().epochMicroseconds()) / 1000000.0;
    double seconds = 0;
    // A token is already refused when now equals exp, and valid from exactly nbf on; a missing
    // claim sets no limit.
    if (readTimeClaim(payload, "exp", seconds) && now >= seconds)
        return false;
    if (readTimeClaim(payload, "nbf", seconds) && now < seconds)
        return false;
    return true;
}
} // namespace

// A missing or unusable key leaves only the domain list to admit origins.
CorsHeaderGenerator::CorsHeaderGenerator(const std::vector<std::string>& domains)
    : m_allowedOriginRegex(createHostRegexp(domains), 0, true)
{
    loadCorsTokenSigner(configuredPublicKey());
}

CorsHeaderGenerator::CorsHeaderGenerator(const std::vector<std::string>& domains, const std::string& publicKeyPem)
    : m_allowedOriginRegex(createHostRegexp(domains), 0, true)
{
    loadCorsTokenSigner(publicKeyPem);
}

CorsHeaderGenerator::~CorsHeaderGenerator() = default;

std::string CorsHeaderGenerator::createHostRegexp(std::vector<std::string> domains)
{
    // Example: {"*.example.org", "a-b.net"} gives "^(.+?\.example\.org|a\-b\.net)$". An empty list
    // gives "^()$", which matches only an empty host.
    std::string expression = "^(";
    for (std::size_t i = 0; i < domains.size(); ++i)
    {
        for (const char c : domains[i])
        {
            if (c == '*')
                expression += ".+?";
            else if (std::isalnum(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) >= 0x80)
                expression += c;
            else
            {
                // A backslash before any other character makes it literal.
                expression += '\\';
                expression += c;
            }
        }
        if (i + 1 < domains.size())
            expression += '|';
    }
    expression += ")$";
    return expression;
}

std::string CorsHeaderGenerator::configuredPublicKey()
{
    std::string path;
    try
    {
        // An unset key leaves the path empty, which selects the built-in key.
        path = Poco::Util::Application::instance().config().getString(PUBLIC_KEY_FILE_KEY, "");
    }
    catch (const Poco::Exception&)
    {
        // No application object: the built-in key.
    }

    try
    {
        // Any Poco error reading the file or resource is logged and yields an empty string, which
        // loadCorsTokenSigner treats as no key.
        if (path.empty())
            return Resources::get(BUILT_IN_KEY_RESOURCE);
        Poco::FileInputStream file(path);
        std::string text;
        Poco::StreamCopier::copyToString(file, text);
        return text;
    }
    catch (const Poco::Exception& e)
    {
        corsLogger().error("CorsHeaderGenerator: Cannot read the CORS token public key%s, error: %s",
                           path.empty() ? std::string() : " from " + path, e.displayText());
    }
    return std::string();
}

bool CorsHeaderGenerator::loadCorsTokenSigner(const std::string& publicKeyPem)
{
    // Reset first, so a failed load leaves no verifier rather than the previous one.
    m_corsTokenSigner.reset();
    if (publicKeyPem.empty())
    {
        corsLogger().error("CorsHeaderGenerator: No CORS token public key; CORS tokens are not accepted");
        return false;
    }
    try
    {
        std::istringstream keyStream(publicKeyPem);
        Poco::SharedPtr<Poco::Crypto::RSAKey> key(new Poco::Crypto::RSAKey(&keyStream));
        auto signer = std::make_unique<Poco::JWT::Signer>(key);
        // Only RSA signatures: an HMAC "signature" keyed with the public key,
        // or no signature at all, must never pass.
        signer->setAlgorithms({Poco::JWT::Signer::ALGO_RS256, Poco::JWT::Signer::ALGO_RS384,
                               Poco::JWT::Signer::ALGO_RS512});
        m_corsTokenSigner = std::move(signer);
        return true;
    }
    catch (const Poco::Exception& e)
    {
        corsLogger().error("CorsHeaderGenerator: Cannot load the CORS token public key, error: %s; CORS tokens "
                           "are not accepted",
                           e.displayText());
    }
    catch (const std::exception& e)
    {
        corsLogger().error("CorsHeaderGenerator: Cannot load the CORS token public key, error: %s; CORS tokens "
                           "are not accepted",
                           std::string(e.what()));
    }
    return false;
}

bool CorsHeaderGenerator::isAllowedHost(const std::string& host) const
{
    return m_allowedOriginRegex.match(host);
}

bool CorsHeaderGenerator::checkCorsToken(const Poco::Net::HTTPServerRequest& request,
                                         const std::string& originHost, const std::string& queryToken) const
{
    try
    {
        // The header wins even when it is empty, so an empty header beside a valid query token
        // fails.
        const std::string token = request.has("X-Cors-Token") ? request.get("X-Cors-Token") : queryToken;
        return verifyToken(token, originHost);
    }
    catch (...)
    {
        return false;
    }
}

bool CorsHeaderGenerator::verifyToken(const std::string& token, const std::string& originHost) const
{
    // With no verifier or an empty token, nothing is parsed.
    if (!m_corsTokenSigner || token.empty())
        return false;
    try
    {
        // Any exception from verifying or reading claims lands in the catch below and refuses the
        // token.
        const Poco::JWT::Token verified = m_corsTokenSigner->verify(token);
        if (!timeClaimsAccept(verified.payload()))
            return false;
        const std::string claim = verified.payload().get("origin").convert<std::string>();
        if (claim.empty())
            return false;
        const std::string claimHost = Poco::URI(claim).getHost();
        if (claimHost.empty())
            return false;
        // The claim host goes through createHostRegexp, so a "*" in it acts as a wildcard and
        // every other character is literal.
        const Poco::RegularExpression claimExpression(createHostRegexp({claimHost}));
        return claimExpression.match(originHost);
    }
    catch (...)
    {
        return false;
    }
}

void CorsHeaderGenerator::addCorsHeaders(const Poco::Net::HTTPServerRequest& request,
                                         Poco::Net::HTTPServerResponse& response, const std::string& method,
                                         const std::string& queryToken) const
{
    if (request.has("Access-Control-Request-Method"))
        response.set("Access-Control-Allow-Methods", method.empty() ? std::string("OPTIONS") : "OPTIONS, " + method);
    if (request.has("Access-Control-Request-Headers"))
        response.set("Access-Control-Allow-Headers", request.get("Access-Control-Request-Headers"));
    if (!request.has("Origin"))
        return;

    const std::string& origin = request.get("Origin");
    try
    {
        // An Origin that Poco::URI rejects throws SyntaxException, which means no allow-origin,
        // while Vary is still set.
        const std::string originHost = Poco::URI(origin).getHost();
        // The domain list is tried first; the token is read only when it fails.
        if (isAllowedHost(originHost) || checkCorsToken(request, originHost, queryToken))
            response.set("Access-Control-Allow-Origin", origin);
    }
    catch (const Poco::SyntaxException&)
    {
    }
    // Set whenever Origin is present, admitted or not, so caches keep answers apart per origin.
    response.set("Vary", "Origin");
}
