/*
 * AES-256-CTR through OpenSSL's EVP interface, plus random bytes from RAND_bytes. transform does
 * the cipher work both ways, and encrypt and decrypt only allocate the output and call it. Every
 * OpenSSL failure becomes a Poco::IOException that carries OpenSSL's first queued error text.
 */
#include "line/AESEncryptor.h"

#include <Poco/Exception.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace
{
struct CipherContextDeleter
{
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

[[noreturn]] void throwOpenSSLError(const char* step)
{
    // Takes the oldest queued error, then clears the queue so that leftover errors never show up
    // in a later message.
    const unsigned long code = ERR_get_error();
    char text[256] = "unknown error";
    if (code != 0)
        ERR_error_string_n(code, text, sizeof(text));
    ERR_clear_error();
    throw Poco::IOException(std::string("AES-256-CTR: ") + step + " failed", text);
}
} // namespace

void AESEncryptor::transform(const unsigned char* in, std::size_t length, unsigned char* out,
                             const std::vector<unsigned char>& iv, const std::vector<unsigned char>& key)
{
    // Sizes are checked before the empty case, so a wrong key throws even for zero bytes.
    if (key.size() != KEY_LENGTH || iv.size() != IV_LENGTH)
        throw Poco::InvalidArgumentException("AES-256-CTR needs a 32-byte key and a 16-byte IV");
    if (length == 0)
        return;

    CipherContext context(EVP_CIPHER_CTX_new());
    if (!context)
        throwOpenSSLError("EVP_CIPHER_CTX_new");
    // Encryption and decryption are the same operation in counter mode.
    if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_ctr(), nullptr, key.data(), iv.data()) != 1)
        throwOpenSSLError("EVP_EncryptInit_ex");

    std::size_t done = 0;
    while (done < length)
    {
        // EVP takes an int length, so large inputs go in slices: 3221225472 bytes go as three
        // steps of 1073741823 and a last step of 3.
        const int step = static_cast<int>(std::min<std::size_t>(length - done, INT_MAX / 2));
        int written = 0;
        if (EVP_EncryptUpdate(context.get(), out + done, &written, in + done, step) != 1)
            throwOpenSSLError("EVP_EncryptUpdate");
        // Counter mode writes exactly as many bytes as it reads, so written equals step.
        done += static_cast<std::size_t>(written);
    }
    int finalLength = 0;
    // Counter mode holds back no partial block, so this call adds no bytes and finalLength stays
    // unused.
    if (EVP_EncryptFinal_ex(context.get(), out + done, &finalLength) != 1)
        throwOpenSSLError("EVP_EncryptFinal_ex");
}

boost::shared_ptr<unsigned char[]> AESEncryptor::encrypt(const unsigned char* data, uint64_t& length,
                                                         const std::vector<unsigned char>& iv,
                                                         const std::vector<unsigned char>& key)
{
    // One spare byte so that an empty text still gets a buffer.
    boost::shared_ptr<unsigned char[]> cipher(new unsigned char[length + 1]);
    transform(data, length, cipher.get(), iv, key);
    return cipher;
}

std::string AESEncryptor::decrypt(const unsigned char* data, uint64_t length, const std::vector<unsigned char>& iv,
                                  const std::vector<unsigned char>& key)
{
    std::string text(length, '\0');
    // The string is sized first, and the plaintext is written straight into its storage.
    transform(data, length, reinterpret_cast<unsigned char*>(&text[0]), iv, key);
    return text;
}

void AESEncryptor::randomBytes(unsigned char* buffer, std::size_t length)
{
    while (length > 0)
    {
        // RAND_bytes also takes an int length, so the buffer is filled in slices of at most
        // INT_MAX bytes.
        const int step = static_cast<int>(std::min<std::size_t>(length, INT_MAX));
        if (RAND_bytes(buffer, step) != 1)
            throwOpenSSLError("RAND_bytes");
        buffer += step;
        length -= static_cast<std::size_t>(step);
    }
}
