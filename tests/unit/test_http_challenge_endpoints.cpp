// The token and ACME challenge endpoints, outside and during a certificate
// request of the application's own certificate manager.
#include "certificate_test_support.h"
#include "http_loopback.h"

#include "http/KavroRequestHandlerFactory.h"
#include "tls/TLSCertificateManager.h"

#include <memory>
#include <string>
#include <vector>

using cert_test::answer;
using cert_test::answerToken;
using cert_test::FakeService;
using cert_test::SeenRequest;
using http_test::hasHeaderLine;
using http_test::LoopbackConnection;

namespace
{
// One parsed answer: the status from the status line, the raw head, and the body when a
// Content-Length was announced.
struct Answer
{
    int status = 0;
    std::string head;
    std::string body;
};

class ChallengeEndpoints : public cert_test::CertificateTest
{
protected:
    // One request on a fresh connection.
    Answer exchange(const std::string& method, const std::string& target, const std::string& body = "")
    {
        // Each exchange builds a fresh factory on the test's server and a fresh connection, so no
        // connection state carries over between checks.
        LoopbackConnection c(new KavroRequestHandlerFactory(*server));
        std::string text = method + " " + target + " HTTP/1.1\r\nHost: h\r\nUser-Agent: test\r\n";
        // Only a POST announces its body's length. For other methods any body text follows the
        // head unannounced.
        if (method == "POST")
            text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        c.sendText(text + "\r\n" + body);
        Answer answer;
        answer.head = c.readHeader();
        // "HTTP/1.1 " is nine characters, so the three status digits sit at offsets 9 to 11. A
        // head of 12 or fewer characters leaves the status at 0.
        if (answer.head.size() > 12)
            answer.status = std::stoi(answer.head.substr(9, 3));
        const std::size_t at = answer.head.find("Content-Length: ");
        // A HEAD answer announces a length but carries no body, so reading one would wait for
        // bytes that never come. Offset at + 16 skips "Content-Length: ", and stoul stops at the
        // CR.
        if (at != std::string::npos && method != "HEAD")
            answer.body = c.readExact(std::stoul(answer.head.substr(at + 16)));
        return answer;
    }

    // A POST whose head and body bytes are given whole; the client ends its
    // side after them when halfClose is set. Returns the answer's status.
    int post(const std::string& token, const std::string& fields, const std::string& body, bool halfClose)
    {
        LoopbackConnection c(new KavroRequestHandlerFactory(*server));
        // Unlike exchange(), the caller supplies the header fields. So a test can announce a
        // length longer than the body, or chunked framing, and send a body that is cut short.
        c.sendText("POST " + acme(token) + " HTTP/1.1\r\nHost: h\r\nUser-Agent: test\r\n" + fields + "\r\n" + body);
        if (halfClose)
            c.client.shutdownSend();
        const std::string head = c.readHeader();
        return head.size() > 12 ? std::stoi(head.substr(9, 3)) : 0;
    }

    // The generator belongs to the server's certificate manager. The ACME endpoints serve what is
    // stored while its certificate request runs.
    TLSCertificateGenerator& generator() { return server->certificateManager().generator; }

    static std::string acme(const std::string& token) { return "/.well-known/acme-challenge/" + token; }

    // Checks made while the request carries the token "tok-7".
    void expectDuringRequest()
    {
        // While the request runs, /auth-token serves the service token with a newline: "tok-7\n",
        // 6 bytes. HEAD announces that length, and OPTIONS answers with an empty body.
        Answer a = exchange("GET", "/auth-token");
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, "tok-7\n");
        EXPECT_TRUE(hasHeaderLine(a.head, "Content-Type: text/plain; charset=UTF-8")) << a.head;
        a = exchange("HEAD", "/auth-token");
        EXPECT_EQ(a.status, 200);
        EXPECT_TRUE(hasHeaderLine(a.head, "Content-Length: 6")) << a.head;
        a = exchange("OPTIONS", "/auth-token");
        EXPECT_EQ(a.status, 200);
        EXPECT_TRUE(hasHeaderLine(a.head, "Content-Length: 0")) << a.head;

        // The stored value is the body's first word after leading whitespace, so " \r\nvalue more
        // words\n" stores "value" (5 bytes). The GET answer carries neither Content-Type nor
        // Access-Control headers. HEAD and OPTIONS on a token give 404.
        a = exchange("POST", acme("tkn"), " \r\nvalue more words\n");
        EXPECT_EQ(a.head.rfind("HTTP/1.1 204 No Content\r\n", 0), 0u) << a.head;
        a = exchange("GET", acme("tkn"));
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, "value");
        EXPECT_TRUE(hasHeaderLine(a.head, "Content-Length: 5")) << a.head;
        EXPECT_EQ(a.head.find("Content-Type"), std::string::npos) << a.head;
        EXPECT_EQ(a.head.find("Access-Control"), std::string::npos) << a.head;
        EXPECT_EQ(exchange("HEAD", acme("tkn")).status, 404);
        a = exchange("OPTIONS", acme("tkn"));
        EXPECT_EQ(a.status, 404);
        EXPECT_EQ(a.head.find("Access-Control"), std::string::npos) << a.head;
        // DELETE removes the value and repeats without error: deleting the now-absent token again
        // still gives 204.
        a = exchange("DELETE", acme("tkn"));
        EXPECT_EQ(a.head.rfind("HTTP/1.1 204 No Content\r\n", 0), 0u) << a.head;
        EXPECT_EQ(exchange("GET", acme("tkn")).status, 404);
        EXPECT_EQ(exchange("DELETE", acme("tkn")).status, 204);

        // The service's token cannot be reached through the ACME route, and
        // malformed tokens are refused without storing anything.
        for (const char* method : {"POST", "GET", "DELETE"})
        {
            SCOPED_TRACE(method);
            EXPECT_EQ(exchange(method, acme("KAVRO_AUTH_CHALLENGE"), "forged").status, 404);
        }
        EXPECT_EQ(exchange("GET", "/auth-token").body, "tok-7\n");
        // Empty, dotted, slashed and percent-encoded tokens are refused on both POST and GET, and
        // so is one of 129 characters. The next POST shows that 128 characters is accepted.
        for (const std::string& token : {std::string(""), std::string("a.b"), std::string("a/b"), std::string("a%20b"),
                                        std::string(129, 'x')})
        {
            SCOPED_TRACE(token);
            EXPECT_EQ(exchange("POST", acme(token), "v").status, 404);
            EXPECT_EQ(exchange("GET", acme(token)).status, 404);
        }
        EXPECT_EQ(exchange("POST", acme(std::string(128, 'x')), "long").status, 204);
        // "left" stays stored after these checks, so the caller can see that the request's end
        // removes it.
        EXPECT_EQ(exchange("POST", acme("left"), "behind").status, 204);
    }
};
} // namespace

TEST_F(ChallengeEndpoints, OutsideARequestNothingIsStoredOrHandedOut)
{
    // With no request running, a POST is refused with 412, even for the empty token, and nothing
    // is stored. DELETE still answers 204, and OPTIONS gives a 404 without CORS headers.
    EXPECT_EQ(exchange("POST", acme("abc"), "value").status, 412);
    EXPECT_EQ(exchange("POST", acme(""), "value").status, 412);
    EXPECT_EQ(exchange("GET", acme("abc")).status, 404);
    EXPECT_FALSE(generator().getChallenge("abc"));
    EXPECT_EQ(exchange("DELETE", acme("abc")).status, 204);
    const Answer options = exchange("OPTIONS", acme("abc"));
    EXPECT_EQ(options.status, 404);
    EXPECT_EQ(options.head.find("Access-Control"), std::string::npos) << options.head;
    for (const char* method : {"GET", "HEAD", "OPTIONS", "POST"})
    {
        SCOPED_TRACE(method);
        EXPECT_EQ(exchange(method, "/auth-token").status, 404);
    }
}

TEST_F(ChallengeEndpoints, DuringARequestAndEmptyAfterIt)
{
    // Both outcomes must empty the stores. The checks run inside the service's second answer, and
    // afterwards the token, "left" and the 128-character token give 404 and new POSTs give 412
    // again.
    for (const bool succeed : {true, false})
    {
        SCOPED_TRACE(succeed ? "request succeeds" : "request fails");
        bool checked = false;
        FakeService service(serviceContext(), [&](int index, const SeenRequest&, Poco::Net::HTTPServerResponse& response) {
            // The service's first request is answered with the token. The checks run while the
            // generator waits for the second answer.
            if (index == 0)
            {
                answerToken(response, "tok-7");
                return;
            }
            expectDuringRequest();
            checked = true;
            // A 200 without a chain fails the request.
            answer(response, 200, issuedJson(succeed));
        });
        useService(service);
        if (succeed)
            EXPECT_NO_THROW(generator().generateLetsEncryptCertificate());
        else
            EXPECT_ANY_THROW(generator().generateLetsEncryptCertificate());
        EXPECT_TRUE(checked);
        EXPECT_EQ(exchange("GET", "/auth-token").status, 404);
        EXPECT_EQ(exchange("GET", acme("left")).status, 404);
        EXPECT_EQ(exchange("GET", acme(std::string(128, 'x'))).status, 404);
        EXPECT_EQ(exchange("POST", acme("late"), "v").status, 412);
    }
}

TEST_F(ChallengeEndpoints, AFullStoreRefusesNewTokens)
{
    bool checked = false;
    FakeService service(serviceContext(), [&](int, const SeenRequest&, Poco::Net::HTTPServerResponse& response) {
        // The store takes kMaxAcmeEntries tokens, and one more gets 503 and is not stored.
        // Overwriting an existing token (t3) still succeeds, since it adds no entry.
        for (std::size_t i = 0; i < ChallengeStore::kMaxAcmeEntries; ++i)
            ASSERT_EQ(exchange("POST", acme("t" + std::to_string(i)), "v").status, 204) << i;
        EXPECT_EQ(exchange("POST", acme("one-more"), "v").status, 503);
        EXPECT_EQ(exchange("GET", acme("one-more")).status, 404);
        EXPECT_EQ(exchange("POST", acme("t3"), "w").status, 204);
        EXPECT_EQ(exchange("GET", acme("t3")).body, "w");
        checked = true;
        // The 500 ends the certificate request with an error, which the test expects; the store
        // was already checked inside the handler.
        answer(response, 500, "");
    });
    useService(service);
    EXPECT_ANY_THROW(generator().generateLetsEncryptCertificate());
    EXPECT_TRUE(checked);
}

// A value is stored only from a body that arrived whole: one the client ends
// part-way is refused (and the connection ends), the log says why, and the
// token stays unknown.
TEST_F(ChallengeEndpoints, ABodyCutShortIsNotStored)
{
    struct Case
    {
        const char* what;
        const char* fields;
        std::string body;
        bool halfClose;
        int status;
        const char* why;
    };
    const std::string chunkedFields = "Transfer-Encoding: chunked\r\n";
    // Each case must leave the token unknown and log one line naming its cause. A connection ended
    // before the announced length, before the last chunk or before the closing empty line gives
    // 400. A 600-byte body gives 413 even without a half-close.
    const Case cases[] = {
        {"5 of 20 bytes", "Content-Length: 20\r\n", "value", true, 400, "ended the connection"},
        {"chunked, before the last chunk", chunkedFields.c_str(), "5\r\nvalue\r\n", true, 400,
         "ended the connection"},
        {"chunked, before the final empty line", chunkedFields.c_str(), "5\r\nvalue\r\n0\r\n", true, 400,
         "ended the connection"},
        {"longer than a value can be", "Content-Length: 600\r\n", std::string(600, 'v'), false, 413, "too long"},
    };
    bool checked = false;
    FakeService service(serviceContext(), [&](int index, const SeenRequest&, Poco::Net::HTTPServerResponse& response) {
        if (index == 0)
        {
            answerToken(response, "tok-7");
            return;
        }
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.what);
            // The log capture is cleared per case, so exactly one "not stored" line belongs to
            // that case.
            capture->clear();
            EXPECT_EQ(post("cut", c.fields, c.body, c.halfClose), c.status);
            EXPECT_EQ(exchange("GET", acme("cut")).status, 404);
            const std::vector<std::string> lines = logged("ACME challenge value for token cut not stored");
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find(c.why), std::string::npos) << lines[0];
        }
        // The same bodies whole are stored.
        EXPECT_EQ(post("cut", chunkedFields, "5\r\nvalue\r\n0\r\n\r\n", true), 204);
        // With its closing empty line the chunked body is whole, so it is stored although the
        // client half-closed right after it.
        EXPECT_EQ(exchange("GET", acme("cut")).body, "value");
        // " other\n" stores "other": the leading blank and trailing newline are dropped, and the
        // new value replaces the earlier one.
        EXPECT_EQ(post("cut", "Content-Length: 7\r\n", " other\n", false), 204);
        EXPECT_EQ(exchange("GET", acme("cut")).body, "other");
        checked = true;
        answer(response, 500, "");
    });
    useService(service);
    EXPECT_ANY_THROW(generator().generateLetsEncryptCertificate());
    EXPECT_TRUE(checked);
}
