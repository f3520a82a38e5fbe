/*
 * Builds the JSON envelope of one traceroute result and derives from it what the upload sends. The
 * constructor fills in the guid, schema revision, config, app, device and network sections, and
 * setField then adds or overwrites top-level keys. generatePayload first serializes the envelope
 * and hashes it with a build-derived salt. It then gzips the text, chains it through
 * xorStringWithSeed using that digest and Base64-encodes the result. checksum reads the same
 * digest, so it means something only after generateSeedAndData has run.
 */
#include "traceroute/ResultBuilder.h"

#include "app/KavroServer.h"
#include "app/LogText.h"
#include "app/Version.h"

#include "KavroSuite/RandomString.h"

#include <Poco/Base64Encoder.h>
#include <Poco/Crypto/DigestEngine.h>
#include <Poco/DeflatingStream.h>
#include <Poco/Environment.h>
#include <Poco/Format.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/JSONException.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/Net/IPAddress.h>

#include <algorithm>
#include <cctype>
#include <sstream>

namespace
{
const int kSchemaRevision = 2;
const int kEnvelopeIndent = 2;

// Keeps only addresses that are not broadcast, link-local, loopback or wildcard; the array is
// empty when none remain.
Poco::JSON::Array::Ptr systemAddresses()
{
    Poco::JSON::Array::Ptr ips = new Poco::JSON::Array;
    for (const auto& address : KavroServer::getSystemIPs())
    {
        if (address.isBroadcast() || address.isLinkLocal() || address.isLoopback() || address.isWildcard())
            continue;
        ips->add(address.toString());
    }
    return ips;
}
} // namespace

ResultBuilder::ResultBuilder(const std::string& guid, const std::string& origination, const std::string& customConfig)
    : m_object(false)
{
    m_object.set("guid", guid);
    m_object.set("schemaRevision", kSchemaRevision);
    m_object.set("config", buildConfigObject(origination, customConfig));

    Poco::JSON::Object::Ptr app = new Poco::JSON::Object;
    app->set("version", Version::projectVersion());
    app->set("build", Version::build());
    m_object.set("app", app);

    Poco::JSON::Object::Ptr device = new Poco::JSON::Object;
    device->set("architecture", KavroServer::getOsArchitecture());
    device->set("platform", Poco::Environment::osName());
    device->set("version", Poco::Environment::osVersion());
    device->set("model", "server");
    m_object.set("device", device);

    Poco::JSON::Object::Ptr network = new Poco::JSON::Object;
    network->set("ips", systemAddresses());
    m_object.set("network", network);
}

void ResultBuilder::setField(const std::string& key, const Poco::Dynamic::Var& value)
{
    m_object.set(key, value);
}

Poco::SharedPtr<Poco::JSON::Object> ResultBuilder::buildConfigObject(const std::string& origination,
                                                                     const std::string& customConfig) const
{
    Poco::JSON::Object::Ptr object;
    if (!customConfig.empty())
    {
        poco_debug_f1(logger(), "custom config: %s", escapeForLog(customConfig));
        try
        {
            Poco::JSON::Handler::Ptr handler(new Poco::JSON::ParseHandler(false));
            Poco::JSON::Parser parser(handler);
            // Valid JSON that is not an object throws Poco::BadCastException here.
            object = parser.parse(customConfig).extract<Poco::JSON::Object::Ptr>();
        }
        catch (const Poco::JSON::JSONException&)
        {
            // Not JSON: ignored.
        }
        catch (const Poco::SyntaxException&)
        {
            // Not JSON: ignored.
        }
    }
    // Empty or unparsable config falls back to a fresh object. Origination is set last, so it
    // overwrites any "origination" key the custom text carried.
    if (!object)
        object = new Poco::JSON::Object;
    object->set("origination", origination);
    return object;
}

std::string ResultBuilder::seedText()
{
    return Poco::format("%s.%s:%s", Version::build(), Version::projectVersion(), KavroServer::getOsArchitecture());
}

void ResultBuilder::generateSeedAndData()
{
    std::ostringstream text;
    m_object.stringify(text, kEnvelopeIndent);
    m_data = text.str();

    // The envelope text is hashed first and the salt second, so the digest depends on both.
    // m_digest keeps the 32 SHA-256 bytes for xorStringWithSeed and checksum.
    const std::string salt = Kavro::RandomString(seedText()).getString();
    Poco::Crypto::DigestEngine engine("SHA256");
    engine.update(m_data);
    engine.update(salt);
    const Poco::DigestEngine::Digest& digest = engine.digest();
    m_digest.assign(digest.begin(), digest.end());
}

void ResultBuilder::generatePayload()
{
    // The digest must exist before the scramble below, because xorStringWithSeed reads m_digest.
    generateSeedAndData();

    std::ostringstream compressed;
    {
        // A level of -1 selects the default compression. close() writes the gzip trailer before
        // compressed is read.
        Poco::DeflatingOutputStream deflater(compressed, Poco::DeflatingStreamBuf::STREAM_GZIP, -1);
        deflater << m_data;
        deflater.close();
    }
    const std::string scrambled = xorStringWithSeed(compressed.str());

    std::ostringstream encoded;
    {
        // A line length of 0 turns off line breaks, so the payload is one unbroken Base64 line.
        // close() writes the final padding.
        Poco::Base64Encoder encoder(encoded, 0);
        encoder << scrambled;
        encoder.close();
    }
    m_encodedData = encoded.str();
}

std::string ResultBuilder::checksum() const
{
    std::string hex = Poco::DigestEngine::digestToHex(m_digest);
    // For example, "ab01" becomes "AB01".
    std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return hex;
}

std::string ResultBuilder::xorStringWithSeed(std::string text) const
{
    // With digest bytes 0x10, 0x01 and text "AB" (0x41, 0x42): at j=0 carry becomes
    // 0x10^0x41=0x51, and at j=1 it becomes 0x51^0x01^0x42=0x12. Past the digest's length, only
    // text bytes are folded in.
    unsigned char carry = 0;
    for (std::size_t j = 0; j < text.size(); ++j)
    {
        if (j < m_digest.size())
            carry ^= m_digest[j];
        carry ^= static_cast<unsigned char>(text[j]);
        text[j] = static_cast<char>(carry);
    }
    return text;
}
