// The CORS decision of an HTTP answer: the host of the Origin header against
// the allowed-domain list, and a CORS token verified against that host.
// Input: the Origin header, an LF, the token. The tokens of the seed corpus
// are signed by the key whose public half is token_issuer.pub.pem (the
// private half was thrown away), so verification gets past the signature.
#include "http/CorsHeaderGenerator.h"

#include <Poco/Exception.h>
#include <Poco/FileStream.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#ifndef KAVRO_FUZZ_CORS_KEY
#error "KAVRO_FUZZ_CORS_KEY names the public key file"
#endif

namespace
{
std::string issuerKey()
{
    Poco::FileInputStream file(KAVRO_FUZZ_CORS_KEY);
    std::string text;
    Poco::StreamCopier::copyToString(file, text);
    return text;
}

const CorsHeaderGenerator& generator()
{
    static const CorsHeaderGenerator cors({"*.example.com", "example.org", "example.net"}, issuerKey());
    if (!cors.hasTokenVerifier())
        std::abort();
    return cors;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const CorsHeaderGenerator& cors = generator();
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\n');
    const std::string origin = input.substr(0, split);
    const std::string token = split == std::string::npos ? std::string() : input.substr(split + 1);

    std::string host;
    try
    {
        host = Poco::URI(origin).getHost();
    }
    catch (const Poco::SyntaxException&)
    {
        // An origin that does not parse gets no CORS header.
        return 0;
    }
    cors.isAllowedHost(host);
    cors.verifyToken(token, host);
    return 0;
}
