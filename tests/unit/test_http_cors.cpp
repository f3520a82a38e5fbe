// CORS headers: allowed-domain matching, preflight answers, and CORS tokens
// verified with a key pair made by the test.
#include "http_test_support.h"

#include "app/KavroServer.h"
#include "app/Resources.h"
#include "http/CorsHeaderGenerator.h"

#include <Poco/Base64Encoder.h>
#include <Poco/Crypto/RSAKey.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/JWT/Signer.h>
#include <Poco/JWT/Token.h>
#include <Poco/TemporaryFile.h>
#include <Poco/Timestamp.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>

using http_test::FakeRequest;
using http_test::FakeResponse;

namespace
{
// Builds a GET request with the given Origin and, when headerToken is non-null, an X-Cors-Token
// header, passes queryToken as the token argument of addCorsHeaders, and returns the
// Access-Control-Allow-Origin header; the tests read "(none)" as a refused origin.
std::string allowOriginFor(const CorsHeaderGenerator& cors, const std::string& origin,
                           const std::string& queryToken = "", const std::string* headerToken = nullptr)
{
    FakeRequest request("GET", "/ping");
    request.set("Origin", origin);
    if (headerToken)
        request.set("X-Cors-Token", *headerToken);
    FakeResponse response;
    cors.addCorsHeaders(request, response, "GET", queryToken);
    // Vary: Origin is expected whenever an Origin header is present, whether the origin is
    // admitted or refused, and even when it is "null" or empty; the streamed origin names the
    // failing case.
    EXPECT_EQ(response.header("Vary"), "Origin") << origin;
    return response.header("Access-Control-Allow-Origin");
}

// Gives unpadded base64url, the form of JWT segments, so tokens can be assembled by hand below.
std::string base64Url(const std::string& bytes)
{
    std::ostringstream out;
    Poco::Base64Encoder encoder(out, Poco::BASE64_URL_ENCODING | Poco::BASE64_NO_PADDING);
    encoder << bytes;
    // close() flushes the last partial group of input; reading out before it would drop trailing
    // bytes.
    encoder.close();
    return out.str();
}

// One RSA key pair per test program run; making keys is slow.
struct KeyPair
{
    Poco::SharedPtr<Poco::Crypto::RSAKey> key;
    std::string publicPem;

    // The RSAKey holds both halves for signing, while publicPem gets only the public half, since
    // save is given no private-key stream.
    KeyPair() : key(new Poco::Crypto::RSAKey(Poco::Crypto::RSAKey::KL_2048, Poco::Crypto::RSAKey::EXP_LARGE))
    {
        std::ostringstream pub;
        key->save(&pub);
        publicPem = pub.str();
    }
};

const KeyPair& issuerKeys()
{
    // A function-local static makes each pair once, on first use; issuer and other pairs are
    // distinct, so tokens from otherKeys must fail verification.
    static const KeyPair keys;
    return keys;
}

const KeyPair& otherKeys()
{
    static const KeyPair keys;
    return keys;
}

// An empty origin or a zero exp or nbf leaves that claim out entirely, which is how the "no origin
// claim" token is built.
std::string signedToken(const KeyPair& keys, const std::string& algorithm, const std::string& origin,
                        double exp = 0, double nbf = 0)
{
    Poco::JWT::Token token;
    if (!origin.empty())
        token.payload().set("origin", origin);
    if (exp != 0)
        token.payload().set("exp", exp);
    if (nbf != 0)
        token.payload().set("nbf", nbf);
    Poco::JWT::Signer signer(keys.key);
    // addAllAlgorithms lets sign accept RS384, RS512 and HS256 as well as the signer's default.
    signer.addAllAlgorithms();
    return signer.sign(token, algorithm);
}

double nowSeconds()
{
    // Seconds since the epoch as a double, the unit of the exp and nbf claims.
    return static_cast<double>(Poco::Timestamp().epochMicroseconds()) / 1e6;
}
} // namespace

TEST(HttpCors, HostExpressionEscapesEverythingButTheWildcard)
{
    // A "*" becomes the lazy ".+?", needing at least one character; every other character is
    // escaped, including "-", "|" and "+". Entries are joined by "|" inside one anchored group, so
    // an empty list gives "^()$".
    EXPECT_EQ(CorsHeaderGenerator::createHostRegexp({"*.a.b", "a.b"}), "^(.+?\\.a\\.b|a\\.b)$");
    EXPECT_EQ(CorsHeaderGenerator::createHostRegexp({}), "^()$");
    EXPECT_EQ(CorsHeaderGenerator::createHostRegexp({"*"}), "^(.+?)$");
    EXPECT_EQ(CorsHeaderGenerator::createHostRegexp({"x|.+"}), "^(x\\|\\.\\+)$");
    EXPECT_EQ(CorsHeaderGenerator::createHostRegexp({"a-b.c"}), "^(a\\-b\\.c)$");
}

TEST(HttpCors, OriginHostMatching)
{
    struct Case
    {
        std::vector<std::string> domains;
        const char* origin;
        bool admitted;
    };
    const Case cases[] = {
        {{"*.a.b"}, "https://x.a.b", true},
        {{"*.a.b"}, "http://x.y.a.b:8080", true},
        {{"*.a.b"}, "https://xa.b", false},
        {{"*.a.b"}, "https://a.b", false},
        {{"*.a.b", "a.b"}, "https://a.b", true},
        {{"*.a.b"}, "https://X.A.B", true},     // the host is lowered before matching
        {{"*.A.B"}, "https://x.a.b", false},    // capitals in an entry never match
        {{"*.a.b"}, "https://x.a.b.evil", false},
        {{"*"}, "https://anything.example", true},
        {{"*"}, "null", false},
        {{"*"}, "", false},
        {{"x|.+"}, "https://evil.example", false},
        {{"x|.+"}, "https://x|.+", true},       // only the literal text itself
        {{"a.b"}, "https://aXb", false},        // "." is literal
        {{}, "https://a.b", false},
    };
    for (const auto& c : cases)
    {
        const CorsHeaderGenerator cors(c.domains, "");
        EXPECT_EQ(allowOriginFor(cors, c.origin), c.admitted ? c.origin : "(none)") << c.origin;
    }
}

TEST(HttpCors, PreflightAndPlainRequests)
{
    const CorsHeaderGenerator cors({"*"}, "");
    {
        // The preflight echoes the requested headers and lists OPTIONS plus the method handed to
        // addCorsHeaders.
        FakeRequest request("OPTIONS", "/upload");
        request.set("Access-Control-Request-Method", "POST");
        request.set("Access-Control-Request-Headers", "content-type, x-cors-token");
        request.set("Origin", "https://page.example");
        FakeResponse response;
        cors.addCorsHeaders(request, response, "POST");
        EXPECT_EQ(response.header("Access-Control-Allow-Methods"), "OPTIONS, POST");
        EXPECT_EQ(response.header("Access-Control-Allow-Headers"), "content-type, x-cors-token");
        EXPECT_EQ(response.header("Access-Control-Allow-Origin"), "https://page.example");
        EXPECT_EQ(response.header("Vary"), "Origin");
    }
    {
        FakeRequest request("OPTIONS", "/");
        request.set("Access-Control-Request-Method", "GET");
        FakeResponse response;
        // An empty method leaves only OPTIONS in the list.
        cors.addCorsHeaders(request, response, "");
        EXPECT_EQ(response.header("Access-Control-Allow-Methods"), "OPTIONS");
        EXPECT_EQ(response.header("Vary"), "(none)"); // no Origin: nothing more
    }
    {
        // A plain request gets the origin checks but neither Allow-Methods nor Allow-Credentials.
        FakeRequest request("GET", "/ping");
        request.set("Origin", "https://page.example");
        FakeResponse response;
        cors.addCorsHeaders(request, response, "GET");
        EXPECT_EQ(response.header("Access-Control-Allow-Methods"), "(none)");
        EXPECT_EQ(response.header("Access-Control-Allow-Credentials"), "(none)");
    }
}

TEST(HttpCors, TokensAdmitOnlyRsaSignedUnexpiredClaims)
{
    const KeyPair& keys = issuerKeys();
    // "*.a.b" cannot admit x.c.d, so any admission below comes from the token alone; the origin's
    // port 8443 is absent from every claim and still matches.
    const CorsHeaderGenerator cors({"*.a.b"}, keys.publicPem);
    ASSERT_TRUE(cors.hasTokenVerifier());
    const std::string origin = "https://x.c.d:8443";

    struct Case
    {
        const char* what;
        std::string token;
        bool admitted;
    };
    // The classic confusion: an HMAC token keyed with the (public) verification key.
    Poco::JWT::Signer hmacSigner(keys.publicPem);
    hmacSigner.addAllAlgorithms();
    Poco::JWT::Token hmacToken;
    hmacToken.payload().set("origin", "https://x.c.d");
    const std::string hs256 = hmacSigner.sign(hmacToken, "HS256");

    const std::string payload = base64Url("{\"origin\":\"https://x.c.d\"}");
    // Unsigned token: alg none and an empty signature segment after the final dot.
    const std::string none = base64Url("{\"alg\":\"none\",\"typ\":\"JWT\"}") + "." + payload + ".";
    const std::string valid = signedToken(keys, "RS256", "https://x.c.d");
    // Keeps the header and signature of valid but swaps in another payload, so the signature no
    // longer covers the claims.
    const std::string tampered = valid.substr(0, valid.find('.') + 1) +
                                 base64Url("{\"origin\":\"https://evil.example\"}") +
                                 valid.substr(valid.rfind('.'));

    const Case cases[] = {
        {"RS256", valid, true},
        {"RS384", signedToken(keys, "RS384", "https://x.c.d"), true},
        {"RS512", signedToken(keys, "RS512", "http://X.C.D"), true},
        {"future exp", signedToken(keys, "RS256", "https://x.c.d", nowSeconds() + 3600), true},
        {"past nbf", signedToken(keys, "RS256", "https://x.c.d", 0, nowSeconds() - 3600), true},
        {"HS256 with the public key", hs256, false},
        {"alg none", none, false},
        {"expired", signedToken(keys, "RS256", "https://x.c.d", nowSeconds() - 10), false},
        {"not yet valid", signedToken(keys, "RS256", "https://x.c.d", 0, nowSeconds() + 3600), false},
        {"other key", signedToken(otherKeys(), "RS256", "https://x.c.d"), false},
        {"tampered payload", tampered, false},
        {"no origin claim", signedToken(keys, "RS256", ""), false},
        {"claim without scheme", signedToken(keys, "RS256", "x.c.d"), false},
        {"other host", signedToken(keys, "RS256", "https://c.d"), false},
        {"expression claim", signedToken(keys, "RS256", "https://x|.+"), false},
        {"not a token", "hello", false},
        {"empty", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(allowOriginFor(cors, origin, c.token), c.admitted ? origin : "(none)") << c.what;
}

TEST(HttpCors, WildcardClaimAndHeaderPrecedence)
{
    const KeyPair& keys = issuerKeys();
    // With an empty domain list only a token can admit an origin.
    const CorsHeaderGenerator cors({}, keys.publicPem);
    const std::string wildcard = signedToken(keys, "RS256", "https://*.c.d");
    EXPECT_EQ(allowOriginFor(cors, "https://y.c.d", wildcard), "https://y.c.d");
    // The wildcard in a claim needs a label before ".c.d", as in the domain list.
    EXPECT_EQ(allowOriginFor(cors, "https://c.d", wildcard), "(none)");

    const std::string valid = signedToken(keys, "RS256", "https://x.c.d");
    const std::string empty;
    EXPECT_EQ(allowOriginFor(cors, "https://x.c.d", "", &valid), "https://x.c.d");
    // A header token wins over the query token, even when empty.
    EXPECT_EQ(allowOriginFor(cors, "https://x.c.d", valid, &empty), "(none)");
    const std::string junk = "junk";
    // A malformed header token also blocks the valid query token instead of falling back to it.
    EXPECT_EQ(allowOriginFor(cors, "https://x.c.d", valid, &junk), "(none)");
}

TEST(HttpCors, UnusableKeyLeavesNoVerifier)
{
    // An unparseable key leaves no verifier, so even a correctly signed token is refused.
    CorsHeaderGenerator cors({}, "not a key");
    EXPECT_FALSE(cors.hasTokenVerifier());
    EXPECT_EQ(allowOriginFor(cors, "https://x.c.d", signedToken(issuerKeys(), "RS256", "https://x.c.d")), "(none)");

    // loadCorsTokenSigner replaces the verifier on an existing object and reports success; loading
    // an empty key fails and also drops the verifier already loaded.
    EXPECT_TRUE(cors.loadCorsTokenSigner(issuerKeys().publicPem));
    EXPECT_TRUE(cors.hasTokenVerifier());
    EXPECT_FALSE(cors.loadCorsTokenSigner(""));
    EXPECT_FALSE(cors.hasTokenVerifier());
}

TEST(HttpCors, KeyComesFromTheConfiguredFileOrTheBuiltInResource)
{
    // The built-in key resource is registered exactly once and contains no "PRIVATE" text, so it
    // holds no private key.
    ASSERT_EQ(Resources::all().count(CorsHeaderGenerator::BUILT_IN_KEY_RESOURCE), 1u);
    const std::string builtIn = Resources::get(CorsHeaderGenerator::BUILT_IN_KEY_RESOURCE);
    EXPECT_EQ(builtIn.find("PRIVATE"), std::string::npos);
    EXPECT_TRUE(CorsHeaderGenerator({}, builtIn).hasTokenVerifier());

    // A KavroServer exists before the one-argument constructor and config() are used below.
    auto server = std::make_unique<KavroServer>();
    EXPECT_TRUE(CorsHeaderGenerator({}).hasTokenVerifier()); // default: built in

    Poco::TemporaryFile keyFile;
    {
        Poco::FileOutputStream out(keyFile.path());
        out << issuerKeys().publicPem;
    }
    // A configured key file is read in place of the built-in resource, so tokens from the test's
    // issuer key are admitted.
    config().setString(CorsHeaderGenerator::PUBLIC_KEY_FILE_KEY, keyFile.path());
    const CorsHeaderGenerator configured({});
    EXPECT_EQ(allowOriginFor(configured, "https://x.c.d", signedToken(issuerKeys(), "RS256", "https://x.c.d")),
              "https://x.c.d");

    // A missing key file leaves no verifier rather than falling back to the built-in key.
    config().setString(CorsHeaderGenerator::PUBLIC_KEY_FILE_KEY, keyFile.path() + ".missing");
    const CorsHeaderGenerator missing({});
    EXPECT_FALSE(missing.hasTokenVerifier());
    // The setting is removed so later tests start from the default configuration.
    config().remove(CorsHeaderGenerator::PUBLIC_KEY_FILE_KEY);
}
