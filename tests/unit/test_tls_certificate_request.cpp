// Certificate requests to a stand-in certificate service: request shape,
// credentials, the token rounds, the answers that count as failures, and
// the generating state and store around a request.
#include "certificate_test_support.h"

#include "app/KavroHTTPClientSession.h"
#include "tls/TLSCertificateGenerator.h"

#include <Poco/Base64Decoder.h>
#include <Poco/Event.h>
#include <Poco/JSON/JSONException.h>

#include <openssl/err.h>

#include <chrono>
#include <sstream>
#include <thread>

using cert_test::answer;
using cert_test::answerToken;
using cert_test::FakeService;
using cert_test::header;
using cert_test::SeenRequest;

namespace
{
using CertificateRequest = cert_test::CertificateTest;

// Turns the base64 part of a Basic Authorization header back into its id:password text.
std::string base64Decode(const std::string& text)
{
    std::istringstream in(text);
    Poco::Base64Decoder decoder(in);
    std::string plain;
    Poco::StreamCopier::copyToString(decoder, plain);
    return plain;
}

// The exception text of the request, or "(no exception)".
std::string requestFailure(TLSCertificateGenerator& generator)
{
    try
    {
        generator.generateLetsEncryptCertificate();
    }
    catch (const Poco::Exception& e)
    {
        return e.displayText();
    }
    return "(no exception)";
}
} // namespace

TEST_F(CertificateRequest, TokenRoundThenIssuedChain)
{
    TLSCertificateGenerator generator;
    // Snapshots of the generator's state, taken inside the handler while each attempt is in
    // flight. The "(none)" and -1 defaults show when a value was not set.
    struct DuringRequest
    {
        bool generating = false;
        std::string token = "(none)";
        int acmeStore = -1;
        std::string acmeValue = "(none)";
    } first, second;
    // Attempt 0 gets a token answer and attempt 1 gets the issued chain, which drives exactly one
    // token round.
    FakeService service(serviceContext(), [&](int index, const SeenRequest&, Poco::Net::HTTPServerResponse& response) {
        DuringRequest& during = index == 0 ? first : second;
        during.generating = generator.generatingLECert();
        if (auto token = generator.getAuthToken())
            during.token = *token;
        // The store result is recorded but not checked. Reading the value back right after shows
        // whether it was accepted mid-request.
        during.acmeStore = static_cast<int>(generator.addChallenge("acme-" + std::to_string(index), "v"));
        if (auto value = generator.getChallenge("acme-" + std::to_string(index)))
            during.acmeValue = *value;
        if (index == 0)
            answerToken(response, "tok-42");
        else
            answer(response, 200, issuedJson());
    });
    useService(service);

    const TLSCertificateChain chain = generator.generateLetsEncryptCertificate();
    EXPECT_EQ(chain.description(), "LetsEncrypt");
    ASSERT_TRUE(chain.isValid());
    EXPECT_EQ(chain.fingerprint(), pki.opensslFingerprint("issued"));
    ASSERT_TRUE(chain.hasIntermediate());
    EXPECT_EQ(certificateFingerprint(*chain.intermediateCertificate()), pki.opensslFingerprint("ca"));

    const auto seen = service.requests();
    ASSERT_EQ(seen.size(), 2u);
    // Both attempts share method, target, headers and an empty address list, so the token round
    // changes only the Authorization header.
    for (const SeenRequest& request : seen)
    {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/le/generate");
        EXPECT_EQ(header(request, "Accept"), "application/json");
        EXPECT_EQ(header(request, "Content-Type"), "application/json");
        EXPECT_EQ(header(request, "X-KavroServer-Id"), instanceId);
        EXPECT_EQ(request.body, "{\"addresses\":[]}");
    }
    // The first attempt carries no credentials. The second carries the token from the first
    // answer.
    EXPECT_EQ(header(seen[0], "Authorization"), "(none)");
    EXPECT_EQ(header(seen[1], "Authorization"), "Token tok-42");

    // The token is handed out only during the attempt that carries it; ACME
    // values are taken during the whole request.
    EXPECT_TRUE(first.generating);
    EXPECT_EQ(first.token, "(none)");
    EXPECT_TRUE(second.generating);
    EXPECT_EQ(second.token, "tok-42");
    EXPECT_EQ(first.acmeValue, "v");
    EXPECT_EQ(second.acmeValue, "v");
    // Only the attempt that carries a token logs it, so exactly one such line is expected.
    EXPECT_EQ(logged("Requesting LE certificate from 'https://localhost:" + std::to_string(service.port()) +
                     "/le/generate' token = 'tok-42'")
                  .size(),
              1u);

    // After the request nothing is left.
    EXPECT_FALSE(generator.generatingLECert());
    EXPECT_FALSE(generator.getAuthToken());
    EXPECT_FALSE(generator.getChallenge("acme-0"));
    EXPECT_FALSE(generator.getChallenge("acme-1"));
}

TEST_F(CertificateRequest, BasicCredentialsOnlyOverTls)
{
    struct Case
    {
        const char* password;
        bool secure;
        bool basic;
        bool warned;
    };
    // Basic credentials are sent only when the password is non-empty and the service uses TLS. A
    // password over plain http is withheld with one warning. An empty password sends nothing and
    // warns nothing.
    const Case cases[] = {
        {"", true, false, false},
        {"pa:ss", true, true, false},
        {"pa:ss", false, false, true},
        {"", false, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.password) + (c.secure ? " https" : " http"));
        capture->clear();
        config().setString("KavroServer.host.password", c.password);
        // A null server context makes the fake service plain http.
        FakeService service(c.secure ? serviceContext() : nullptr,
                            [](int, const SeenRequest&, Poco::Net::HTTPServerResponse& response) {
                                answer(response, 403, "");
                            });
        useService(service, c.secure);
        TLSCertificateGenerator generator;
        EXPECT_EQ(requestFailure(generator),
                  "Application exception: Invalid response (403) from certificate server: Forbidden");
        const auto seen = service.requests();
        ASSERT_EQ(seen.size(), 1u);
        const std::string authorization = header(seen[0], "Authorization");
        if (c.basic)
        {
            // "Basic " is six characters, so the encoded part starts at offset 6.
            ASSERT_EQ(authorization.compare(0, 6, "Basic "), 0) << authorization;
            // The colon inside "pa:ss" survives, so the decoded text is the instance id, a colon,
            // then "pa:ss".
            EXPECT_EQ(base64Decode(authorization.substr(6)), instanceId + ":" + c.password);
        }
        else
        {
            EXPECT_EQ(authorization, "(none)");
        }
        EXPECT_EQ(logged("Not sending the server credentials to the certificate service over plain http").size(),
                  c.warned ? 1u : 0u);
    }
}

TEST_F(CertificateRequest, UnusableUnauthorizedAnswersAndTheAttemptBound)
{
    struct Case
    {
        const char* name;
        const char* wwwAuthenticate; // null: no such header
        std::size_t attempts;
    };
    // A 401 leads to another attempt only when it carries a usable token. A token in every answer
    // stops after kMaxAttempts requests.
    const Case cases[] = {
        {"no header", nullptr, 1},
        {"no token", "Basic realm=\"r\"", 1},
        {"token inside a word", "Token mytoken=abc", 1},
        {"a token every time", "Token token=again", TLSCertificateGenerator::kMaxAttempts},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeService service(serviceContext(), [&](int, const SeenRequest&, Poco::Net::HTTPServerResponse& response) {
            if (c.wwwAuthenticate)
                response.set("WWW-Authenticate", c.wwwAuthenticate);
            answer(response, 401, "denied");
        });
        useService(service);
        TLSCertificateGenerator generator;
        EXPECT_EQ(requestFailure(generator),
                  "Application exception: Invalid response (401) from certificate server: Unauthorized");
        EXPECT_EQ(service.requests().size(), c.attempts);
        // A failed request leaves no token behind.
        EXPECT_FALSE(generator.getAuthToken());
    }
}

TEST(CertificateRequestText, ServiceTokenAndBody)
{
    // The token is taken from "token=" at the start of a word, after a space or a comma, up to the
    // next space. So in "token=abc123, realm=r" the comma stays part of the token. An empty value,
    // or a space right after "=", gives "". When there are two, the first wins.
    const std::pair<const char*, const char*> tokens[] = {
        {"Token token=abc123", "abc123"},
        {"Token token=abc123, realm=r", "abc123,"},
        {"realm=r,token=xyz", "xyz"},
        {"Token mytoken=abc123", ""},
        {"Token token=", ""},
        {"Token token= abc", ""},
        {"", ""},
        {"token=first token=second", "first"},
    };
    for (const auto& t : tokens)
    {
        SCOPED_TRACE(t.first);
        EXPECT_EQ(TLSCertificateGenerator::findServiceToken(t.first), t.second);
    }
    // The addresses become a JSON array, which is empty for no addresses.
    EXPECT_EQ(TLSCertificateGenerator::requestBody({}), "{\"addresses\":[]}");
    EXPECT_EQ(TLSCertificateGenerator::requestBody({"10.0.0.1", "2001:db8::1"}),
              "{\"addresses\":[\"10.0.0.1\",\"2001:db8::1\"]}");
}

TEST_F(CertificateRequest, AnswersThatGiveNoUsableChain)
{
    ASSERT_TRUE(pki.makeServerCertificate("other", "other.test"));
    const std::string key = tls_test::readFile(pki.keyFile("issued"));
    const std::string cert = tls_test::readFile(pki.certFile("issued"));
    const std::string ca = tls_test::readFile(pki.caFile());
    struct Case
    {
        const char* name;
        std::string body;
        bool json;
        const char* reason; // part of the failure text
    };
    // Each answer fails. The json flag marks whether the body parses as JSON, so only "not JSON"
    // should raise a JSONException. "an array" parses but still fails with another exception.
    const Case cases[] = {
        {"no chain", cert_test::certificateJson(key, cert, ca, false), true, ""},
        {"not JSON", "<html>busy</html>", false, ""},
        {"an array", "[1,2]", true, ""},
        {"foreign key", cert_test::certificateJson(tls_test::readFile(pki.keyFile("other")), cert, ca), true,
         "The private key does not match the certificate"},
        {"no PEM", cert_test::certificateJson("key", "cert", "chain"), true, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.body);
        bool jsonError = false;
        std::string failure;
        try
        {
            TLSCertificateGenerator::parseResponse(in);
        }
        catch (const Poco::JSON::JSONException& e)
        {
            jsonError = true;
            failure = e.displayText();
        }
        catch (const Poco::Exception& e)
        {
            failure = e.displayText();
        }
        EXPECT_FALSE(failure.empty());
        // find with an empty reason always matches, so only cases with a non-empty reason check
        // the text.
        EXPECT_NE(failure.find(c.reason), std::string::npos) << failure;
        EXPECT_EQ(jsonError, !c.json);
        // The certificate timer's thread goes on to make TLS requests, which
        // need an empty OpenSSL error queue to tell their outcomes right.
        EXPECT_EQ(ERR_peek_error(), 0u) << ERR_error_string(ERR_peek_error(), nullptr);
        // Clears the queue even when the expectation failed, so each case starts with an empty
        // OpenSSL error queue.
        ERR_clear_error();
    }
}

TEST_F(CertificateRequest, StopEndsARequestThatWaitsForItsAnswer)
{
    Poco::Event seen;
    Poco::Event release;
    // The handler signals that the request arrived, then holds its answer for up to 20 s.
    FakeService service(serviceContext(), [&](int, const SeenRequest&, Poco::Net::HTTPServerResponse& response) {
        seen.set();
        release.tryWait(20000);
        answer(response, 500, "");
    });
    useService(service);
    TLSCertificateGenerator generator;
    std::string failure;
    // The request blocks in the handler, so it runs on its own thread for the stop to end.
    std::thread request([&] { failure = requestFailure(generator); });
    ASSERT_TRUE(seen.tryWait(20000));
    const auto start = std::chrono::steady_clock::now();
    generator.stop();
    request.join();
    // Liveness only: without the stop the answer would come after 20 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    release.set();
    // A request ended by the stop fails with an exception, and the generating flag is cleared.
    EXPECT_NE(failure, "(no exception)");
    EXPECT_FALSE(generator.generatingLECert());
    // Once stopped, no further request is made.
    EXPECT_EQ(requestFailure(generator), "Application exception: Certificate requests end at shutdown");
    // Still one request: the refused request after the stop never reached the service.
    EXPECT_EQ(service.requests().size(), 1u);
}
