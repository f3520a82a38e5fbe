/*
 * Tests the access log: how text fields are encoded, the client digest as SHA-1 over the instance
 * ID and the address, the fields of a built record, and the HTTP and WebSocket logger contexts
 * that assemble a record when they are destroyed. OpenSSL computes a reference SHA-1, so the
 * digest is checked independently of the code under test. FakeRequest and FakeResponse stand in
 * for a connection, and FakeRequest counts client-address reads to show whether a context got as
 * far as building a record. The first logger test expects no access logger to exist; the last one
 * creates it and then destroys it, so later tests again start without it.
 */
#include <gtest/gtest.h>

#include "logging/AccessLog.h"
#include "logging/HttpLoggerContext.h"
#include "logging/WebSocketLoggerContext.h"
#include "logging_test_support.h"

#include <Poco/Logger.h>
#include <Poco/Message.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/UUID.h>

#include <openssl/evp.h>

#include <cstdio>
#include <sstream>
#include <string>

namespace {

// Independent SHA-1 in lowercase hexadecimal.
std::string sha1Hex(const std::string& data) {
    // EVP_MAX_MD_SIZE fits any digest; for SHA-1, length is set to 20, which gives 40 hex
    // characters.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr);
    std::string hex;
    char byte[3];
    for (unsigned int i = 0; i < length; ++i) {
        // Three bytes hold two hex digits and the terminating NUL; %02x keeps the leading zero, so
        // every digest byte adds exactly two characters.
        std::snprintf(byte, sizeof byte, "%02x", digest[i]);
        hex += byte;
    }
    return hex;
}

// A request with a method, URI, version, headers and client address and no connection behind it.
class FakeRequest : public Poco::Net::HTTPServerRequest {
public:
    // The client text is parsed as host and port; the HTTPServerParams object is owned by m_params
    // and handed out by serverParams().
    explicit FakeRequest(const std::string& client) : m_client(client), m_params(new Poco::Net::HTTPServerParams) {}
    std::istream& stream() override { return m_body; }
    // Counting reads lets a test tell a context that built a record from one that returned early.
    const Poco::Net::SocketAddress& clientAddress() const override {
        ++addressReads;
        return m_client;
    }
    const Poco::Net::SocketAddress& serverAddress() const override { return m_server; }

    // How often a record's builder asked for the client address.
    mutable int addressReads = 0;
    const Poco::Net::HTTPServerParams& serverParams() const override { return *m_params; }
    // Throwing here makes any code path that reaches for the response fail visibly instead of
    // using a fake.
    Poco::Net::HTTPServerResponse& response() const override { throw Poco::NotImplementedException("response"); }
    bool secure() const override { return false; }

private:
    std::istringstream m_body;
    Poco::Net::SocketAddress m_client;
    Poco::Net::SocketAddress m_server;
    Poco::Net::HTTPServerParams::Ptr m_params;
};

// Each row's expectation shows the rule: ?, =, ;, &, #, ', %, control bytes and bytes from 0x7F up
// become uppercase %XX; backslash and double quote get a backslash in front; spaces, slashes and
// -_.!~*() stay. For example "100%" becomes "100%25". The NUL row needs an explicit length of 4,
// or the literal would stop before the NUL.
TEST(LoggingAccessLogTest, EncodeTable) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"GET /download?size=100 HTTP/1.1", "GET /download%3Fsize%3D100 HTTP/1.1"},
        {"Mozilla/5.0 (X11; Linux)", "Mozilla/5.0 (X11%3B Linux)"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"back\\slash", "back\\\\slash"},
        {"\\\"", "\\\\\\\""},
        {"line\nfeed\r", "line%0Afeed%0D"},
        {"caf\xC3\xA9", "caf%C3%A9"},
        {"100%", "100%25"},
        {"-_.!~*()", "-_.!~*()"},
        {"a&b=c#d'e", "a%26b%3Dc%23d%27e"},
        {std::string("nul\0", 4), "nul%00"},
        {"\x7F\xFF", "%7F%FF"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, AccessLog::encode(c.in)) << c.in;
}

// The digest input is the UUID's text followed directly by the address, with no separator;
// changing either part changes the digest.
TEST(LoggingAccessLogTest, ClientDigestIsSha1OverInstanceIdAndAddress) {
    const Poco::UUID first("0b5e7c2a-3c4d-4e5f-8a9b-0c1d2e3f4a5b");
    const Poco::UUID second("f0e1d2c3-b4a5-4697-8877-665544332211");
    const std::string digest = AccessLog::clientDigest(first, "192.0.2.7");
    EXPECT_EQ(sha1Hex("0b5e7c2a-3c4d-4e5f-8a9b-0c1d2e3f4a5b192.0.2.7"), digest);
    EXPECT_EQ(40u, digest.size());
    EXPECT_NE(digest, AccessLog::clientDigest(second, "192.0.2.7"));
    EXPECT_NE(digest, AccessLog::clientDigest(first, "192.0.2.8"));
}

// The request line goes into the record text unencoded; an empty referer stays empty, while the
// user agent's quotes and non-ASCII bytes are encoded.
TEST(LoggingAccessLogTest, RecordFields) {
    const Poco::UUID id("0b5e7c2a-3c4d-4e5f-8a9b-0c1d2e3f4a5b");
    const Poco::Message record = AccessLog::buildRecord(id, "GET /a b HTTP/1.1", "2001:db8::1", "",
                                                        "agent \"x\" \xC3\xA9", "200", "guid-1", 100);
    EXPECT_EQ(Poco::Message::PRIO_FATAL, record.getPriority());
    EXPECT_EQ("", record.getSource());
    EXPECT_EQ("GET /a b HTTP/1.1", record.getText());
    EXPECT_EQ(sha1Hex(id.toString() + "2001:db8::1"), record.get("client"));
    EXPECT_EQ("2001:db8::1", record.get("client_plaintext"));
    EXPECT_EQ("", record.get("referer"));
    EXPECT_EQ("agent \\\"x\\\" %C3%A9", record.get("useragent"));
    EXPECT_EQ("200", record.get("status"));
    EXPECT_EQ("100", record.get("size"));
    EXPECT_EQ("guid-1", record.get("session"));
}

// Negative sizes are logged as "0" and an empty session as "-"; a 16-digit size is printed in
// full, without rounding.
TEST(LoggingAccessLogTest, SizeAndSessionEdgeCases) {
    const Poco::UUID id("0b5e7c2a-3c4d-4e5f-8a9b-0c1d2e3f4a5b");
    const struct {
        long size;
        std::string session;
        std::string expectedSize;
        std::string expectedSession;
    } cases[] = {
        {-1, "", "0", "-"},
        {0, "abc", "0", "abc"},
        {9007199254740993L, "x", "9007199254740993", "x"},
        {5, "a\"b\nc", "5", "a\\\"b%0Ac"},  // the session comes from the client: encoded too
    };
    for (const auto& c : cases) {
        const Poco::Message record = AccessLog::buildRecord(id, "t", "c", "r", "u", "404", c.session, c.size);
        EXPECT_EQ(c.expectedSize, record.get("size"));
        EXPECT_EQ(c.expectedSession, record.get("session"));
    }
}

// requestLine joins method, URI and version with single spaces and leaves the URI unencoded;
// clientAddress drops the port and, for IPv6, the brackets; a missing Referer gives an empty
// string and a missing User-Agent gives "-".
TEST(LoggingAccessLogTest, RequestFieldsOfTheHttpContext) {
    FakeRequest request("198.51.100.4:51000");
    request.setMethod("GET");
    request.setURI("/download?size=100&guid=g");
    request.setVersion("HTTP/1.1");
    EXPECT_EQ("GET /download?size=100&guid=g HTTP/1.1", HttpLoggerContext::requestLine(request));
    EXPECT_EQ("198.51.100.4", HttpLoggerContext::clientAddress(request));
    EXPECT_EQ("", HttpLoggerContext::referer(request));
    EXPECT_EQ("-", HttpLoggerContext::userAgent(request));
    request.set("Referer", "https://example.test/");
    request.set("User-Agent", "curl/8");
    EXPECT_EQ("https://example.test/", HttpLoggerContext::referer(request));
    EXPECT_EQ("curl/8", HttpLoggerContext::userAgent(request));

    FakeRequest v6("[2001:db8::5]:443");
    EXPECT_EQ("2001:db8::5", HttpLoggerContext::clientAddress(v6));
}

// A response that only carries a status and headers.
class FakeResponse : public Poco::Net::HTTPServerResponse {
public:
    void sendContinue() override {}
    std::ostream& send() override { return m_body; }
    void sendFile(const std::string&, const std::string&) override {}
    void sendBuffer(const void*, std::size_t) override {}
    void redirect(const std::string&, HTTPStatus) override {}
    void requireAuthentication(const std::string&) override {}
    bool sent() const override { return false; }

private:
    std::ostringstream m_body;
};

// An addressReads count of zero after both contexts are destroyed shows that neither began
// building a record.
TEST(LoggingAccessLogTest, NothingHappensWithoutAnAccessLogLogger) {
    ASSERT_FALSE(Poco::Logger::has(AccessLog::LOGGER_NAME));
    EXPECT_FALSE(AccessLog::enabled());
    // The contexts do not even assemble a record's texts.
    FakeRequest request("198.51.100.4:51000");
    FakeResponse response;
    const std::string session = "s";
    const std::string status = "OK";
    const long bytes = 10;
    { HttpLoggerContext context(request, response, session, bytes); }
    { WebSocketLoggerContext context(request, "PING", session, status, bytes); }
    EXPECT_EQ(0, request.addressReads);
    // Past the logger check the instance ID would be needed, and there is no
    // application object in this test: returning quietly shows the early exit.
    EXPECT_NO_THROW(AccessLog::log("GET / HTTP/1.1", "127.0.0.1", "", "-", "200", "", 10));
}

// Without an application object the instance ID cannot be read: the record is
// dropped, and nothing escapes the contexts' destructors.
TEST(LoggingAccessLogTest, ContextsNeverThrowFromTheirDestructors) {
    // Attaching a channel creates the logger, so AccessLog::enabled() becomes true; log() then
    // throws because the instance ID cannot be read.
    logging_test::CaptureChannel::Ptr capture(new logging_test::CaptureChannel);
    Poco::Logger::get(AccessLog::LOGGER_NAME).setChannel(capture);
    EXPECT_THROW(AccessLog::log("GET / HTTP/1.1", "127.0.0.1", "", "-", "200", "", 10), Poco::Exception);

    FakeRequest request("198.51.100.4:51000");
    FakeResponse response;
    std::string session;
    std::string status = "OK";
    long bytes = 0;
    EXPECT_NO_THROW({ HttpLoggerContext context(request, response, session, bytes); });
    EXPECT_NO_THROW({ WebSocketLoggerContext context(request, "PING", session, status, bytes); });
    EXPECT_NO_THROW({ WebSocketLoggerContext context(request, "", session, status, bytes); });
    // Three contexts but only two address reads: one of them stops before building a record.
    EXPECT_TRUE(capture->messages().empty());
    // With the logger the records were assembled (and then dropped).
    EXPECT_TRUE(AccessLog::enabled());
    EXPECT_EQ(2, request.addressReads);
    // Destroying the logger restores the state that NothingHappensWithoutAnAccessLogLogger
    // asserts.
    Poco::Logger::destroy(AccessLog::LOGGER_NAME);
}

}  // namespace
