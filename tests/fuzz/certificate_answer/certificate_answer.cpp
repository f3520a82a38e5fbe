// The certificate service's answer: the parser that turns the JSON body into
// a key, a certificate and its chain.
//
// Input: a mode byte, then
//   mode 0: the body as it is;
//   mode 1: a body in which "$KEY", "$CERT", "$CA" and "$OTHERKEY" stand for
//           the PEM texts (JSON-escaped) of a key and certificate made at
//           start, the issuing certificate and a key of another certificate,
//           so that mutations reach the checks behind the JSON;
//   mode 2: a JSON object built here from three texts separated by NUL
//           (privkey, cert, chain), each a placeholder as in mode 1 followed
//           by byte edits (offset, value pairs) applied to the PEM text, or
//           the text as it is.
// Either the parser gives a chain whose key belongs to its certificate, or
// it throws one of the framework's exceptions, which the certificate timer
// logs and retries after; no OpenSSL error is left queued on the thread.
#include "FuzzServer.h"

#include "tls/TLSCertificateChain.h"
#include "tls/TLSCertificateGenerator.h"

#include <Poco/Crypto/EVPPKey.h>
#include <Poco/Crypto/RSAKey.h>
#include <Poco/Crypto/X509Certificate.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace
{
struct Material
{
    std::string key;
    std::string cert;
    std::string ca;
    std::string otherKey;
};

std::string keyPem(const TLSCertificateChain& chain)
{
    std::ostringstream text;
    chain.privateKey()->save(nullptr, &text, "");
    return text.str();
}

std::string certificatePem(const TLSCertificateChain& chain)
{
    std::ostringstream text;
    chain.certificate()->save(text);
    return text.str();
}

const Material& material()
{
    static const Material made = [] {
        fuzzServer();
        TLSCertificateGenerator generator;
        const TLSCertificateChain issued = generator.generateSelfSignedCertificate();
        const TLSCertificateChain issuer = generator.generateSelfSignedCertificate();
        return Material{keyPem(issued), certificatePem(issued), certificatePem(issuer), keyPem(issuer)};
    }();
    return made;
}

std::string jsonEscaped(const std::string& text)
{
    std::string out;
    for (const char c : text)
    {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\')
            out += std::string("\\") + c;
        else if (c == '\n')
            out += "\\n";
        else if (u < 0x20)
        {
            static const char digits[] = "0123456789abcdef";
            out += "\\u00";
            out += digits[u >> 4];
            out += digits[u & 15];
        }
        else
            out += c;
    }
    return out;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// "$KEY" and the others stand for the PEM texts.
const std::string* placeholder(const std::string& text, std::size_t& length)
{
    const Material& m = material();
    const std::pair<const char*, const std::string*> names[] = {
        {"$OTHERKEY", &m.otherKey}, {"$KEY", &m.key}, {"$CERT", &m.cert}, {"$CA", &m.ca}};
    for (const auto& name : names)
    {
        length = std::char_traits<char>::length(name.first);
        if (text.compare(0, length, name.first) == 0)
            return name.second;
    }
    return nullptr;
}

std::string fieldText(const std::string& part)
{
    std::size_t length = 0;
    const std::string* pem = placeholder(part, length);
    if (!pem)
        return part;
    std::string text = *pem;
    for (std::size_t at = length; at + 1 < part.size(); at += 2)
        text[static_cast<unsigned char>(part[at]) * text.size() / 256] = part[at + 1];
    return text;
}

std::string templateBody(std::string body)
{
    const Material& m = material();
    replaceAll(body, "$OTHERKEY", jsonEscaped(m.otherKey));
    replaceAll(body, "$KEY", jsonEscaped(m.key));
    replaceAll(body, "$CERT", jsonEscaped(m.cert));
    replaceAll(body, "$CA", jsonEscaped(m.ca));
    return body;
}

std::string builtBody(const std::string& rest)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (int i = 0; i < 3; ++i)
    {
        const std::size_t end = std::min(rest.find('\0', start), rest.size());
        parts.push_back(start <= rest.size() ? rest.substr(start, end - start) : std::string());
        start = end + 1;
    }
    return "{\"privkey\":\"" + jsonEscaped(fieldText(parts[0])) + "\",\"cert\":\"" + jsonEscaped(fieldText(parts[1])) +
           "\",\"chain\":\"" + jsonEscaped(fieldText(parts[2])) + "\"}";
}

// What a chain from the parser must be, checked with OpenSSL directly.
void checkChain(const TLSCertificateChain& chain, const std::string& body)
{
    if (!chain.isValid() || !chain.hasIntermediate() || chain.description() != "LetsEncrypt")
        std::abort();
    Poco::Crypto::EVPPKey key(chain.privateKey().get());
    if (X509_check_private_key(chain.certificate()->certificate(), key) != 1)
        std::abort();
    // Only an object with the three items yields a chain.
    Poco::JSON::Parser parser;
    const Poco::JSON::Object::Ptr object = parser.parse(body).extract<Poco::JSON::Object::Ptr>();
    if (!object->has("privkey") || !object->has("cert") || !object->has("chain"))
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    material();
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string body;
    switch (data[0] % 3)
    {
    case 0:
        body = rest;
        break;
    case 1:
        body = templateBody(rest);
        break;
    default:
        body = builtBody(rest);
        break;
    }

    ERR_clear_error();
    try
    {
        std::istringstream in(body);
        const TLSCertificateChain chain = TLSCertificateGenerator::parseResponse(in);
        checkChain(chain, body);
    }
    catch (const Poco::Exception&)
    {
        // A refused answer: the timer logs it and tries again later.
    }
    if (ERR_peek_error() != 0)
        std::abort();
    return 0;
}
