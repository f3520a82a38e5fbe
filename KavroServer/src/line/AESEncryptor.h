#pragma once

#include "KavroSuite/CommandEncryption.h"

// AES-256 in counter mode for the encrypted form of the line protocol, and
// the cryptographic random source for its IVs and filler (OpenSSL).
// Counter mode keeps the length: the cipher text is as long as the text; the
// IV is the initial counter block. Failures raise Poco exceptions.
class AESEncryptor : public Kavro::IEncryptor
{
public:
    static constexpr std::size_t KEY_LENGTH = 32;
    static constexpr std::size_t IV_LENGTH = 16;

    boost::shared_ptr<unsigned char[]> encrypt(const unsigned char* data, uint64_t& length,
                                               const std::vector<unsigned char>& iv,
                                               const std::vector<unsigned char>& key) override;
    std::string decrypt(const unsigned char* data, uint64_t length, const std::vector<unsigned char>& iv,
                        const std::vector<unsigned char>& key) override;
    void randomBytes(unsigned char* buffer, std::size_t length) override;

    // The counter-mode transformation, the same in both directions: writes
    // length bytes to out.
    static void transform(const unsigned char* in, std::size_t length, unsigned char* out,
                          const std::vector<unsigned char>& iv, const std::vector<unsigned char>& key);
};
