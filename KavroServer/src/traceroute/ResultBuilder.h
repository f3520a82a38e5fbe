#pragma once

#include <Poco/Dynamic/Var.h>
#include <Poco/JSON/Object.h>
#include <Poco/SharedPtr.h>

#include <string>
#include <vector>

// Wraps one traceroute result in the envelope the results service receives, and makes
// what the upload sends: the payload (the envelope text gzipped, chained with the digest
// and Base64-encoded) and the checksum (SHA-256 of the envelope text and a build-derived
// salt, upper-case hexadecimal).
class ResultBuilder
{
public:
    // Throws Poco::BadCastException when customConfig is JSON but not an object.
    ResultBuilder(const std::string& guid, const std::string& origination, const std::string& customConfig);

    void setField(const std::string& key, const Poco::Dynamic::Var& value);
    // Computes the envelope text, digest and payload; call after the last setField.
    void generatePayload();
    void generateSeedAndData();

    const std::string& data() const { return m_data; }
    const std::string& encodedData() const { return m_encodedData; }
    std::string checksum() const;

    Poco::SharedPtr<Poco::JSON::Object> buildConfigObject(const std::string& origination,
                                                          const std::string& customConfig) const;
    // Output byte j is the XOR of input bytes 0..j and digest bytes 0..min(j, 31).
    std::string xorStringWithSeed(std::string text) const;

    const std::vector<unsigned char>& digest() const { return m_digest; }
    // "<build>.<version>:<architecture>": the seed of the salt.
    static std::string seedText();

private:
    Poco::JSON::Object m_object;
    std::vector<unsigned char> m_digest;
    std::string m_data;
    std::string m_encodedData;
};
