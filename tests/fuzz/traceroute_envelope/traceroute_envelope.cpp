// The traceroute result envelope: the payload decoder the tests use over
// arbitrary text, and the round trip of a result built from arbitrary hops.
//
// Input: a mode byte, then
//   mode 0: a digest length byte (0 to 32), the digest, the payload text;
//           decoding either gives text or throws the framework's exceptions;
//   mode 1: the job's texts and hops (see readJob); the runner builds the
//           envelope, which must decode back to exactly its text, carry a
//           checksum that verifies, and hold what went in.
#include "FuzzServer.h"
#include "envelope_test_support.h"

#include "traceroute/ResultBuilder.h"
#include "traceroute/TracerouteResultListener.h"
#include "traceroute/TracerouteRunner.h"

#include "KavroSuite/RandomString.h"

#include <Poco/Crypto/DigestEngine.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace
{
// Reads the input front to back; past the end every read gives zeros and
// empty texts.
class Reader
{
public:
    Reader(const uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    bool done() const { return m_at >= m_size; }
    unsigned byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    int64_t number(int bytes)
    {
        uint64_t value = 0;
        for (int i = 0; i < bytes; ++i)
            value = (value << 8) | byte();
        return static_cast<int64_t>(value);
    }
    // A text of up to 255 bytes, its length first.
    std::string text()
    {
        const std::size_t length = std::min<std::size_t>(byte(), m_size - std::min(m_at, m_size));
        std::string result(reinterpret_cast<const char*>(m_data) + m_at, length);
        m_at += length;
        return result;
    }
    std::string rest()
    {
        std::string result(reinterpret_cast<const char*>(m_data) + std::min(m_at, m_size), m_size - std::min(m_at, m_size));
        m_at = m_size;
        return result;
    }

private:
    const uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

struct Collecting : TracerouteResultListener
{
    int calls = 0;
    std::string data;
    std::string encoded;
    std::vector<unsigned char> digest;
    std::string checksum;
    void acceptTracerouteResult(ResultBuilder& builder) override
    {
        ++calls;
        data = builder.data();
        encoded = builder.encodedData();
        digest = builder.digest();
        checksum = builder.checksum();
    }
};

void decodeArbitrary(Reader& in)
{
    std::vector<unsigned char> digest(in.byte() % 33);
    for (unsigned char& b : digest)
        b = static_cast<unsigned char>(in.byte());
    const std::string payload = in.rest();
    try
    {
        envelope_test::decodePayload(payload, digest);
    }
    catch (const Poco::Exception&)
    {
        // Not Base64, or not a gzip stream after the chain: refused.
    }
}

std::string expectedChecksum(const std::string& data)
{
    Poco::Crypto::DigestEngine engine("SHA256");
    engine.update(data);
    engine.update(Kavro::RandomString(ResultBuilder::seedText()).getString());
    std::string hex = Poco::DigestEngine::digestToHex(engine.digest());
    for (char& c : hex)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

// Well-formed UTF-8: no stray or overlong sequences, no surrogates, nothing
// past U+10FFFF.
bool utf8(const std::string& text)
{
    std::size_t at = 0;
    while (at < text.size())
    {
        const unsigned char lead = static_cast<unsigned char>(text[at]);
        std::size_t length = 1;
        uint32_t code = lead;
        if (lead >= 0xF0 && lead <= 0xF4)
            length = 4, code = lead & 0x07;
        else if (lead >= 0xE0 && lead <= 0xEF)
            length = 3, code = lead & 0x0F;
        else if (lead >= 0xC2 && lead <= 0xDF)
            length = 2, code = lead & 0x1F;
        else if (lead >= 0x80)
            return false;
        if (at + length > text.size())
            return false;
        for (std::size_t i = 1; i < length; ++i)
        {
            const unsigned char next = static_cast<unsigned char>(text[at + i]);
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        if ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
            (code >= 0xD800 && code <= 0xDFFF))
            return false;
        at += length;
    }
    return true;
}

bool base64Text(const std::string& text)
{
    for (const char c : text)
    {
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                              c == '/' || c == '=';
        if (!alphabet && c != '\r' && c != '\n')
            return false;
    }
    return true;
}

// The job: guid, origination, custom configuration, host, address, the
// interface's address, name and hardware address, a byte choosing completion
// or error (with its code and message), the elapsed time, then hops until
// the input ends: TTL, host count (0 to 3) and per host its address, state,
// round trip, MTU, reply TTL, error code and message.
void roundTrip(Reader& in)
{
    const std::string guid = in.text();
    const std::string origination = in.text();
    const std::string customConfig = in.text();
    const std::string host = in.text();
    const std::string ip = in.text();
    Kavro::ISocket::InterfaceInfo interface;
    interface.ip = in.text();
    interface.name = in.text();
    interface.macaddr = in.text();
    const bool failed = in.byte() & 1;
    const int errorCode = static_cast<int>(in.number(2));
    const std::string errorMessage = in.text();
    const long elapsed = static_cast<long>(in.number(4));
    std::vector<const std::string*> texts = {&guid,           &origination,         &customConfig,
                                             &host,           &ip,                  &interface.ip,
                                             &interface.name, &interface.macaddr,   &errorMessage};
    std::vector<Kavro::TraceHop> hops;
    while (!in.done() && hops.size() < 64)
    {
        Kavro::TraceHop hop(in.byte(), 3);
        const unsigned hosts = in.byte() % 4;
        for (unsigned i = 0; i < hosts; ++i)
        {
            Kavro::TraceHost h;
            h.ip = in.text();
            h.state = static_cast<Kavro::TraceHostState>(in.byte() % 9);
            h.rtt = in.number(4);
            h.mtu = static_cast<int32_t>(static_cast<int16_t>(in.number(2)));
            h.rttl = static_cast<uint16_t>(in.number(2));
            h.error = Kavro::Error(static_cast<int>(in.number(2)), in.text());
            hop.hosts.push_back(h);
        }
        hops.push_back(hop);
    }
    for (const Kavro::TraceHop& hop : hops)
    {
        for (const Kavro::TraceHost& h : hop.hosts)
        {
            texts.push_back(&h.ip);
            texts.push_back(&h.error.message);
        }
    }

    Collecting listener;
    try
    {
        TracerouteRunner runner(host, guid, origination, customConfig, listener);
        runner.onBegin(host, ip);
        runner.onInterfaceInfo(interface);
        for (Kavro::TraceHop& hop : hops)
            runner.onTraceHopCreated(hop);
        if (failed)
            runner.onError(elapsed, Kavro::Error(errorCode, errorMessage));
        else
            runner.onComplete(elapsed);
    }
    catch (const Poco::BadCastException&)
    {
        // A custom configuration that is JSON but not an object.
        return;
    }
    if (listener.calls != 1)
        std::abort();

    if (envelope_test::decodePayload(listener.encoded, listener.digest) != listener.data)
        std::abort();
    if (listener.digest.size() != 32 || listener.checksum != expectedChecksum(listener.data))
        std::abort();
    if (!base64Text(listener.encoded))
        std::abort();

    // The envelope's texts reach it as checked guids, numeric addresses and
    // system messages; a text that is not UTF-8 is written unchanged, which
    // no JSON reader takes, so only UTF-8 texts are read back.
    for (const std::string* t : texts)
    {
        if (!utf8(*t))
            return;
    }
    Poco::JSON::Parser parser;
    const Poco::JSON::Object::Ptr envelope = parser.parse(listener.data).extract<Poco::JSON::Object::Ptr>();
    if (envelope->getValue<std::string>("guid") != guid)
        std::abort();
    if (envelope->getObject("config")->getValue<std::string>("origination") != origination)
        std::abort();
    const Poco::JSON::Object::Ptr result = envelope->getObject("traceroute");
    if (!result)
        std::abort();
    std::size_t answered = 0;
    for (const Kavro::TraceHop& hop : hops)
        answered += hop.hosts.empty() ? 0 : 1;
    if (result->getArray("hops")->size() != answered)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    fuzzServer();
    Reader in(data + 1, size - 1);
    if (data[0] % 2 == 0)
        decodeArbitrary(in);
    else
        roundTrip(in);
    return 0;
}
