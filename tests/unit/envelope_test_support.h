#pragma once

// What the receiving side of a traceroute result does with the payload:
// strip the line breaks, Base64, undo the digest chain, gunzip. Shared by
// the envelope tests and the envelope fuzz target.

#include <Poco/Base64Decoder.h>
#include <Poco/InflatingStream.h>
#include <Poco/StreamCopier.h>

#include <sstream>
#include <string>
#include <vector>

namespace envelope_test
{

// Throws the framework's exceptions for text that is not Base64 or bytes
// that do not inflate.
inline std::string decodePayload(const std::string& payload, const std::vector<unsigned char>& digest)
{
    std::string base64;
    for (char c : payload)
    {
        if (c != '\r' && c != '\n')
            base64 += c;
    }
    std::istringstream in(base64);
    Poco::Base64Decoder decoder(in);
    std::string scrambled;
    Poco::StreamCopier::copyToString(decoder, scrambled);

    std::string compressed(scrambled);
    unsigned char previous = 0;
    for (std::size_t j = 0; j < scrambled.size(); ++j)
    {
        const unsigned char output = static_cast<unsigned char>(scrambled[j]);
        unsigned char input = output ^ previous;
        if (j < digest.size())
            input ^= digest[j];
        compressed[j] = static_cast<char>(input);
        previous = output;
    }

    std::istringstream zipped(compressed);
    Poco::InflatingInputStream inflater(zipped, Poco::InflatingStreamBuf::STREAM_GZIP);
    std::string text;
    Poco::StreamCopier::copyToString(inflater, text);
    return text;
}

} // namespace envelope_test
