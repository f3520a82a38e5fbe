/*
 * Compares secrets by hashing both inputs with OpenSSL's SHA-256 and comparing the fixed-length
 * digests with CRYPTO_memcmp.
 */
#include "line/ConstantTimeCompare.h"

#include <Poco/Exception.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace
{
void sha256(const std::string& text, unsigned char* digest)
{
    unsigned int length = 0;
    // A failed digest or an unexpected length throws rather than comparing uninitialised buffers.
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length != 32)
        throw Poco::IOException("SHA-256 digest failed");
}
} // namespace

bool constantTimeEquals(const std::string& a, const std::string& b)
{
    unsigned char digestA[32];
    unsigned char digestB[32];
    sha256(a, digestA);
    sha256(b, digestB);
    return CRYPTO_memcmp(digestA, digestB, sizeof(digestA)) == 0;
}
