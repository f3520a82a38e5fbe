// The result envelope and its payload, and the JSON result a traceroute job builds from
// the hops the engine reports.
#include "app/KavroServer.h"
#include "envelope_test_support.h"
#include "traceroute/ResultBuilder.h"
#include "traceroute/TracerouteRequestRules.h"
#include "traceroute/TracerouteResultListener.h"
#include "traceroute/TracerouteRunner.h"

#include "KavroSuite/RandomString.h"

#include <Poco/Crypto/DigestEngine.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <vector>

namespace
{
using envelope_test::decodePayload;

Poco::JSON::Object::Ptr parseObject(const std::string& text)
{
    Poco::JSON::Parser parser;
    return parser.parse(text).extract<Poco::JSON::Object::Ptr>();
}

class EnvelopeTest : public ::testing::Test
{
protected:
    std::unique_ptr<KavroServer> server = std::make_unique<KavroServer>();
};
} // namespace

TEST_F(EnvelopeTest, PayloadDecodesToTheEnvelopeAndTheChecksumCoversItWithTheSalt)
{
    // The empty third argument is the custom config text, so the envelope's config object holds
    // only the origination, as ConfigObjectFromTheCustomText shows for the empty case.
    ResultBuilder builder("5a1c0e4e-guid", "ratesonde-client", "");
    Poco::JSON::Object::Ptr result = new Poco::JSON::Object;
    result->set("hostname", "198.51.100.18");
    // Enough text for several Base64 lines and more bytes than the digest.
    result->set("filler", std::string(600, 'x'));
    builder.setField("traceroute", result);
    // digest(), encodedData(), data() and checksum() are read only after generatePayload(), which
    // fills all four from the field set just above.
    builder.generatePayload();

    // decodePayload needs the 32-byte digest together with the encoded text and must give back
    // exactly the envelope text in data().
    ASSERT_EQ(32u, builder.digest().size());
    EXPECT_EQ(decodePayload(builder.encodedData(), builder.digest()), builder.data());

    // Lines of 72 characters separated by CR LF.
    const std::string& payload = builder.encodedData();
    const std::size_t firstBreak = payload.find("\r\n");
    ASSERT_NE(firstBreak, std::string::npos);
    // The first CR LF sits at index 72, so the first line holds exactly 72 Base64 characters; the
    // 600-byte filler makes the text long enough to need several such lines.
    EXPECT_EQ(firstBreak, 72u);

    // The expected checksum is rebuilt independently: SHA-256 over the envelope text, then over
    // the string that RandomString derives from seedText(), hex-encoded.
    Poco::Crypto::DigestEngine engine("SHA256");
    engine.update(builder.data());
    engine.update(Kavro::RandomString(ResultBuilder::seedText()).getString());
    std::string expected = Poco::DigestEngine::digestToHex(engine.digest());
    // digestToHex gives lowercase hex, so it is uppercased before comparing; the next check also
    // rejects any character outside 0-9 and A-F.
    for (char& c : expected)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(builder.checksum(), expected);
    EXPECT_EQ(builder.checksum().find_first_not_of("0123456789ABCDEF"), std::string::npos);

    // The same envelope always gives the same payload and checksum.
    ResultBuilder again("5a1c0e4e-guid", "ratesonde-client", "");
    // The same guid, origination, config and result object go in. Equal output shows that nothing
    // varying between two builds in one run enters the payload or the checksum.
    again.setField("traceroute", result);
    again.generatePayload();
    EXPECT_EQ(again.encodedData(), builder.encodedData());
    EXPECT_EQ(again.checksum(), builder.checksum());
}

TEST_F(EnvelopeTest, EnvelopeKeysAreSortedAndIndented)
{
    ResultBuilder builder("g-1", "ratesonde-client", "");
    builder.setField("traceroute", Poco::JSON::Object::Ptr(new Poco::JSON::Object));
    builder.generatePayload();
    const std::string& text = builder.data();
    const char* keys[] = {"\"app\"", "\"config\"", "\"device\"", "\"guid\"", "\"network\"", "\"schemaRevision\"",
                          "\"traceroute\""};
    // Starting at 0 and requiring each position to be strictly greater keeps the keys in the
    // listed alphabetical order; the first key can never be at 0 because the text opens with a
    // brace.
    std::size_t last = 0;
    for (const char* key : keys)
    {
        const std::size_t at = text.find(key);
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GT(at, last) << key;
        last = at;
    }
    // rfind with start 0 returns 0 only for a prefix match, so the text must open with a brace, a
    // newline and a two-space indent before "app".
    EXPECT_EQ(text.rfind("{\n  \"app\"", 0), 0u) << text;

    Poco::JSON::Object::Ptr envelope = parseObject(text);
    EXPECT_EQ(envelope->getValue<int>("schemaRevision"), 2);
    EXPECT_EQ(envelope->getObject("device")->getValue<std::string>("model"), "server");
    EXPECT_EQ(envelope->getObject("device")->getValue<std::string>("architecture"), KavroServer::getOsArchitecture());
    // Every listed address must be neither IPv4 loopback (127.), link-local (169.254.) nor IPv6
    // loopback (::1). An empty ips array passes with no checks.
    for (const auto& ip : *envelope->getObject("network")->getArray("ips"))
    {
        const std::string address = ip.toString();
        EXPECT_NE(address.rfind("127.", 0), 0u) << address;
        EXPECT_NE(address.rfind("169.254.", 0), 0u) << address;
        EXPECT_NE(address, "::1");
    }
}

TEST_F(EnvelopeTest, ConfigObjectFromTheCustomText)
{
    struct Case
    {
        const char* custom;
        const char* expected; // the "config" object as written compactly
    };
    // Empty text gives only the origination. A JSON object is merged, and its keys come out sorted
    // in the compact form. A custom "origination" ("other") is overwritten by the builder's own
    // value. Text that is not JSON is ignored.
    const Case cases[] = {
        {"", "{\"origination\":\"kavro-controller\"}"},
        {"{\"region\":\"north\"}", "{\"origination\":\"kavro-controller\",\"region\":\"north\"}"},
        {"{\"origination\":\"other\",\"a\":1}", "{\"a\":1,\"origination\":\"kavro-controller\"}"},
        {"not json", "{\"origination\":\"kavro-controller\"}"},
    };
    for (const auto& c : cases)
    {
        ResultBuilder builder("g", "kavro-controller", c.custom);
        std::ostringstream text;
        // buildConfigObject is called again with the same arguments the constructor received; the
        // constructor is what throws for an array in the last check.
        builder.buildConfigObject("kavro-controller", c.custom)->stringify(text);
        EXPECT_EQ(text.str(), c.expected) << c.custom;
    }
    // Valid JSON that is not an object throws BadCastException from the constructor, unlike "not
    // json", which is simply ignored.
    EXPECT_THROW(ResultBuilder("g", "kavro-controller", "[1,2]"), Poco::BadCastException);
}

// What TRACEROUTE ... CONFIG queues always makes an envelope: a CONFIG that is no
// JSON object is dropped, so the trace goes ahead with the origination alone.
TEST_F(EnvelopeTest, RequestedConfigThatIsNoObjectIsDropped)
{
    struct Case
    {
        const char* config;
        const char* queued;
        const char* expected; // the "config" object as written compactly
    };
    // customConfigToQueue passes an object through byte for byte, including the spaces in " { } ",
    // and turns arrays, strings, numbers, null, truncated JSON and plain text into an empty
    // string.
    const Case cases[] = {
        {"{\"region\":\"north\"}", "{\"region\":\"north\"}",
         "{\"origination\":\"kavro-controller\",\"region\":\"north\"}"},
        {" { } ", " { } ", "{\"origination\":\"kavro-controller\"}"},
        {"", "", "{\"origination\":\"kavro-controller\"}"},
        {"[1,2]", "", "{\"origination\":\"kavro-controller\"}"},
        {"\"text\"", "", "{\"origination\":\"kavro-controller\"}"},
        {"42", "", "{\"origination\":\"kavro-controller\"}"},
        {"null", "", "{\"origination\":\"kavro-controller\"}"},
        {"{\"a\":", "", "{\"origination\":\"kavro-controller\"}"},
        {"region=north", "", "{\"origination\":\"kavro-controller\"}"},
    };
    for (const auto& c : cases)
    {
        const std::string queued = customConfigToQueue(c.config);
        EXPECT_EQ(queued, c.queued) << c.config;
        std::ostringstream text;
        // The queued text goes straight into ResultBuilder, so none of it may throw; an array such
        // as "[1,2]" would throw there if it were not emptied first.
        EXPECT_NO_THROW({
            ResultBuilder builder("g", "kavro-controller", queued);
            builder.buildConfigObject("kavro-controller", queued)->stringify(text);
        }) << c.config;
        EXPECT_EQ(text.str(), c.expected) << c.config;
    }
}

namespace
{
// Stores the envelope text of each published result, so the vector's size is the number of
// publications.
struct CollectingListener : TracerouteResultListener
{
    std::vector<std::string> envelopes;
    void acceptTracerouteResult(ResultBuilder& builder) override { envelopes.push_back(builder.data()); }
};

// Every host gets an rtt of 1500 and an rttl of 63. The defaults are an mtu of -1 and an error of
// code 0 with an empty message.
Kavro::TraceHost host(const std::string& ip, Kavro::TraceHostState state, int mtu = -1, int code = 0,
                      const std::string& message = "")
{
    Kavro::TraceHost h;
    h.ip = ip;
    h.state = state;
    h.rtt = 1500;
    h.rttl = 63;
    // A host whose mtu is -1 produces a ping without an "mtu" key, as the second ping of hop 3
    // shows.
    h.mtu = mtu;
    h.error = Kavro::Error(code, message);
    return h;
}
} // namespace

TEST_F(EnvelopeTest, RunnerResultHasOneObjectPerAnsweredHop)
{
    CollectingListener listener;
    // The arguments are the target, the guid, the origination and an empty custom config, followed
    // by the listener that receives the finished envelope.
    TracerouteRunner runner("198.51.100.18", "guid-7", "ratesonde-client", "", listener);
    runner.onBegin("198.51.100.18", "198.51.100.18");
    Kavro::ISocket::InterfaceInfo info;
    info.ip = "198.51.100.1";
    info.name = "tun0";
    info.macaddr = "02:00:00:00:00:01";
    // This interface, named tun0, is reported below with isVpn true and with its ip and MAC
    // address copied into the result.
    runner.onInterfaceInfo(info);

    Kavro::TraceHop silent(1, 3);
    for (int i = 0; i < 3; ++i)
        silent.hosts.push_back(host("0.0.0.0", Kavro::kStateNoReply, 1500));
    // Hop 2 gets no hosts and is left out, so the second entry in hops is ttl 3.
    Kavro::TraceHop empty(2, 3);
    Kavro::TraceHop answered(3, 3);
    answered.hosts.push_back(host("198.51.100.18", Kavro::kStateHopReply, 1280));
    answered.hosts.push_back(host("198.51.100.18", Kavro::kStateHopReply));
    // This network-unreachable host keeps its own code 101 and message and is given status 6.
    answered.hosts.push_back(host("0.0.0.0", Kavro::kStateNetworkUnreachable, -1, 101, "Network is unreachable"));
    runner.onTraceHopCreated(silent);
    runner.onTraceHopCreated(empty);
    runner.onTraceHopCreated(answered);
    // Only the first completion counts: elapsed is 42000, not 43000, exactly one envelope is
    // published, and status() reads 2 afterwards.
    runner.onComplete(42000);
    runner.onComplete(43000);
    ASSERT_EQ(listener.envelopes.size(), 1u); // a second completion publishes nothing
    EXPECT_EQ(runner.status(), 2);

    Poco::JSON::Object::Ptr envelope = parseObject(listener.envelopes.front());
    EXPECT_EQ(envelope->getValue<std::string>("guid"), "guid-7");
    EXPECT_EQ(envelope->getObject("config")->getValue<std::string>("origination"), "ratesonde-client");
    Poco::JSON::Object::Ptr result = envelope->getObject("traceroute");
    EXPECT_EQ(result->getValue<std::string>("hostname"), "198.51.100.18");
    EXPECT_EQ(result->getValue<std::string>("ip"), "198.51.100.18");
    EXPECT_EQ(result->getValue<Poco::Int64>("elapsed"), 42000);
    // A successful trace has no errorCode key in its result.
    EXPECT_FALSE(result->has("errorCode"));
    Poco::JSON::Object::Ptr interface = result->getObject("interface");
    EXPECT_EQ(interface->getValue<std::string>("ip"), "198.51.100.1");
    EXPECT_EQ(interface->getValue<std::string>("macaddr"), "02:00:00:00:00:01");
    EXPECT_TRUE(interface->getValue<bool>("isVpn"));

    Poco::JSON::Array::Ptr hops = result->getArray("hops");
    ASSERT_EQ(hops->size(), 2u); // the hop without hosts is left out
    Poco::JSON::Object::Ptr first = hops->getObject(0);
    EXPECT_EQ(first->getValue<int>("ttl"), 1);
    Poco::JSON::Array::Ptr pings = first->getArray("pings");
    ASSERT_EQ(pings->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
    {
        Poco::JSON::Object::Ptr ping = pings->getObject(static_cast<unsigned>(i));
        EXPECT_EQ(ping->getValue<std::string>("ip"), "*");
        Poco::JSON::Object::Ptr error = ping->getObject("error");
        ASSERT_TRUE(error);
        EXPECT_EQ(error->getValue<int>("errorCode"), 110);
        EXPECT_EQ(error->getValue<std::string>("message"), "timeout");
        EXPECT_EQ(error->getValue<int>("statusCode"), 3);
    }
    Poco::JSON::Array::Ptr third = hops->getObject(1)->getArray("pings");
    EXPECT_EQ(hops->getObject(1)->getValue<int>("ttl"), 3);
    Poco::JSON::Object::Ptr reply = third->getObject(0);
    EXPECT_EQ(reply->getValue<std::string>("ip"), "198.51.100.18");
    EXPECT_EQ(reply->getValue<Poco::Int64>("time"), 1500);
    EXPECT_EQ(reply->getValue<int>("rttl"), 63);
    EXPECT_EQ(reply->getValue<int>("mtu"), 1280);
    EXPECT_FALSE(reply->has("error"));
    EXPECT_FALSE(third->getObject(1)->has("mtu"));
    Poco::JSON::Object::Ptr unreachable = third->getObject(2)->getObject("error");
    EXPECT_EQ(unreachable->getValue<int>("errorCode"), 101);
    EXPECT_EQ(unreachable->getValue<std::string>("message"), "Network is unreachable");
    EXPECT_EQ(unreachable->getValue<int>("statusCode"), 6);
}

TEST_F(EnvelopeTest, RunnerPublishesErrorsAndTracesLoopbackForReal)
{
    CollectingListener listener;
    TracerouteRunner failed("198.51.100.18", "guid-8", "kavro-controller", "{\"region\":\"x\"}", listener);
    // onError arrives with no onBegin or hops before it. The result carries the error's code and
    // text as errorCode and msg, an empty ip and an empty hops array, and still takes the custom
    // config's region.
    failed.onError(0, Kavro::Error(125, "Traceroute was cancelled and did not complete."));
    ASSERT_EQ(listener.envelopes.size(), 1u);
    Poco::JSON::Object::Ptr envelope = parseObject(listener.envelopes.back());
    Poco::JSON::Object::Ptr result = envelope->getObject("traceroute");
    EXPECT_EQ(result->getValue<int>("errorCode"), 125);
    EXPECT_EQ(result->getValue<std::string>("msg"), "Traceroute was cancelled and did not complete.");
    EXPECT_EQ(result->getValue<std::string>("ip"), "");
    EXPECT_EQ(result->getArray("hops")->size(), 0u);
    EXPECT_EQ(envelope->getObject("config")->getValue<std::string>("region"), "x");

    // A stopped job publishes nothing.
    TracerouteRunner stopped("127.0.0.1", "guid-9", "kavro-controller", "", listener);
    // stop() before run(), and the onError that follows, publish nothing, so the count stays at
    // the one envelope from the failed job.
    stopped.stop();
    stopped.run();
    stopped.onError(0, Kavro::Error(125, "Traceroute was cancelled and did not complete."));
    EXPECT_EQ(listener.envelopes.size(), 1u);

    // The whole job over the real engine on loopback: the kernel's port-unreachable.
    TracerouteRunner loopback("127.0.0.1", "guid-10", "ratesonde-client", "", listener);
    // run() drives the real engine against loopback, so this test needs a working lo interface. It
    // must report one hop, whose first ping answers from 127.0.0.1.
    loopback.run();
    ASSERT_EQ(listener.envelopes.size(), 2u);
    result = parseObject(listener.envelopes.back())->getObject("traceroute");
    EXPECT_FALSE(result->has("errorCode")) << listener.envelopes.back();
    EXPECT_EQ(result->getValue<std::string>("ip"), "127.0.0.1");
    EXPECT_EQ(result->getObject("interface")->getValue<std::string>("name"), "lo");
    Poco::JSON::Array::Ptr hops = result->getArray("hops");
    ASSERT_EQ(hops->size(), 1u);
    EXPECT_EQ(hops->getObject(0)->getArray("pings")->getObject(0)->getValue<std::string>("ip"), "127.0.0.1");
}
