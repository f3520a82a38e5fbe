// Rotation, encryption and transport escaping of the line protocol.
#include "line/AESEncryptor.h"
#include "line/CommandEncryptionKey.h"

#include "KavroSuite/CommandEncryption.h"
#include "KavroSuite/Posix/ThreadFactory.h"

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <Poco/Exception.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<unsigned char>;

// Copies the text byte for byte, with no terminator.
Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Reads two hex digits per byte. An odd last digit is dropped.
Bytes fromHex(const std::string& hex)
{
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Builds the 32-byte mixing value from the default key text. EXPECT_TRUE records a failed parse
// without stopping the test.
Bytes mixingValue()
{
    Bytes key;
    EXPECT_TRUE(CommandEncryptionKey::parse(CommandEncryptionKey::DEFAULT_VALUE, key));
    return key;
}

// AES-256-CTR straight through OpenSSL's EVP interface, as a client would do it.
Bytes opensslCtr(const Bytes& input, const Bytes& iv, const Bytes& key)
{
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EXPECT_NE(context, nullptr);
    // CTR decryption and encryption are the same operation, so this one helper both builds client
    // requests and decodes server replies.
    EXPECT_EQ(EVP_DecryptInit_ex(context, EVP_aes_256_ctr(), nullptr, key.data(), iv.data()), 1);
    // The 16 spare bytes give room for anything the final call writes. In CTR the output length
    // equals the input length, and the resize trims the buffer back to that.
    Bytes output(input.size() + 16);
    int length = 0;
    int finalLength = 0;
    EXPECT_EQ(EVP_DecryptUpdate(context, output.data(), &length, input.data(), static_cast<int>(input.size())), 1);
    EXPECT_EQ(EVP_DecryptFinal_ex(context, output.data() + length, &finalLength), 1);
    EVP_CIPHER_CTX_free(context);
    output.resize(static_cast<std::size_t>(length + finalLength));
    return output;
}

Bytes randomBytes(std::size_t length)
{
    Bytes bytes(length);
    // RAND_bytes returns 1 on success.
    EXPECT_EQ(RAND_bytes(bytes.data(), static_cast<int>(length)), 1);
    return bytes;
}

// The key both ends derive from the first IV of a connection.
Bytes keyFor(const Bytes& iv)
{
    const Bytes mixing = mixingValue();
    Bytes key(32);
    // Each key byte is the IV byte at the same position, with the IV repeating, XORed with the
    // mixing byte. For a 16-byte IV, key[20] = iv[4] ^ mixing[20].
    for (std::size_t i = 0; i < 32; ++i)
        key[i] = static_cast<unsigned char>(iv[i % iv.size()] ^ mixing[i]);
    return key;
}

// An encrypted request as a client sends it (without the final LF, which the
// line reader removes).
Bytes clientRequest(const std::string& text, const Bytes& iv, const Bytes& key)
{
    // The message is the 16-byte IV followed by the ciphertext, and the whole of it is then
    // transport-escaped.
    Bytes message(iv);
    const Bytes cipher = opensslCtr(bytesOf(text), iv, key);
    message.insert(message.end(), cipher.begin(), cipher.end());
    Bytes wire = Kavro::CommandEncryptor::transportEncode(message);
    // transportEncode ends its output with one 0x0A, which is dropped here.
    wire.pop_back();
    return wire;
}

struct DecodedReply
{
    Bytes iv;
    std::string text;   // up to the marker
    std::size_t filler; // bytes after the marker
    // True only when the 0xEF marker was found in the decrypted text.
    bool marker;
};

// A reply as a client decodes it with the connection's key.
DecodedReply clientDecode(Bytes wire, const Bytes& key)
{
    EXPECT_FALSE(wire.empty());
    EXPECT_EQ(wire.back(), 0x0A);
    // Removes the escaping and the final LF before the IV is split off.
    Kavro::CommandEncryptor::transportDecode(wire);
    DecodedReply reply;
    // The first 16 unescaped bytes are the reply's own IV. The key still comes from the
    // connection's first IV.
    reply.iv.assign(wire.begin(), wire.begin() + 16);
    const Bytes plain = opensslCtr(Bytes(wire.begin() + 16, wire.end()), reply.iv, key);
    const std::string text(plain.begin(), plain.end());
    const std::size_t marker = text.find('\xEF');
    reply.marker = marker != std::string::npos;
    // With no marker, `marker` is npos, so substr keeps the whole text and filler stays 0.
    reply.text = text.substr(0, marker);
    reply.filler = reply.marker ? text.size() - marker - 1 : 0;
    return reply;
}

class LineEncryption : public ::testing::Test
{
protected:
    // The encryptor starts without a cipher, and AES is set afterwards unless `withCipher` is
    // false. A false value lets a test see how a line that looks encrypted is handled with no
    // cipher.
    std::unique_ptr<Kavro::CommandEncryptor> make(bool withCipher = true)
    {
        auto encryptor = std::make_unique<Kavro::CommandEncryptor>(
            boost::shared_ptr<Kavro::IEncryptor>(), boost::make_shared<Kavro::Posix::ThreadFactory>(), 1234u,
            mixingValue());
        if (withCipher)
            encryptor->setEncryptor(boost::make_shared<AESEncryptor>());
        return encryptor;
    }

    // Passing true asks for the full wire form, which the plain and rotated tests compare as text.
    static std::string reply(Kavro::CommandEncryptor& encryptor, const std::string& text)
    {
        const Bytes encoded = encryptor.obfuscate(text.data(), text.size(), true);
        return std::string(encoded.begin(), encoded.end());
    }
};

TEST_F(LineEncryption, FirstLineDecidesTheForm)
{
    const std::string guid = "0123456789abcdef0123456789abcdef0123";
    struct Case
    {
        std::string first;
        bool encrypted;
        int shift;
    };
    // "KL" is HI shifted by 3. "ZA" is a shift of 18: H (7) + 18 = Z (25), and I (8) + 18 = 26,
    // which wraps to A. "AB" is 19. A bare "KL" with no space and GUID stays plain, while a '!' or
    // a control byte makes a line count as encrypted.
    const Case cases[] = {
        {"HI " + guid, false, 0},
        {"KL " + guid, false, 3},
        {"ZA " + guid, false, 18},
        {"AB " + guid, false, 19},
        {"PING 1", false, 0},
        {"DOWNLOAD 5000000 x-y.z_1", false, 0},
        {"UPLOAD_STATS 5000 250 2", false, 0},
        {"KL", false, 0},
        {"DOWNLOAD 5000000!", true, 0},
        {std::string("0123456789abcde\x01", 16), true, 0},
    };
    for (const auto& c : cases)
    {
        // A fresh encryptor for each case, because the first line fixes the form for the rest of
        // the connection.
        auto encryptor = make();
        encryptor->detectObfuscation(bytesOf(c.first));
        EXPECT_EQ(encryptor->isEncrypted(), c.encrypted) << c.first;
        EXPECT_EQ(encryptor->getRotN(), c.shift) << c.first;
        EXPECT_EQ(encryptor->isObfuscated(), c.encrypted || c.shift != 0) << c.first;
    }
}

TEST_F(LineEncryption, PlainFormIsFixedByAShortFirstLine)
{
    auto encryptor = make();
    EXPECT_EQ(encryptor->deobfuscate(bytesOf("PING 1"), true), "PING 1");
    const std::string encryptedLooking = "\x01\x02\x03 not a command at all \xff";
    // Once a plain first line has fixed the form, a later line that looks encrypted passes through
    // unchanged.
    EXPECT_EQ(encryptor->deobfuscate(bytesOf(encryptedLooking), true), encryptedLooking);
    EXPECT_FALSE(encryptor->isObfuscated());
    EXPECT_EQ(reply(*encryptor, "PONG 5\n"), "PONG 5\n");
}

TEST_F(LineEncryption, EmptyLineDoesNotDecideTheForm)
{
    auto encryptor = make();
    // An empty line returns empty and leaves the choice to the next line, which here is rotated by
    // 3.
    EXPECT_EQ(encryptor->deobfuscate(Bytes(), true), "");
    EXPECT_EQ(encryptor->deobfuscate(bytesOf("KL 1"), true), "HI 1");
    EXPECT_EQ(encryptor->getRotN(), 3);
}

TEST_F(LineEncryption, RotatedFormDecodesRequestsAndRotatesReplies)
{
    auto encryptor = make();
    // Every letter of the line is rotated, the GUID's too.
    EXPECT_EQ(encryptor->deobfuscate(bytesOf("KL 0123456789defghi"), true), "HI 0123456789abcdef");
    // Replies move forward by the same 3, so "build" becomes "exlog": b to e, u to x, i to l, l to
    // o, d to g.
    EXPECT_EQ(reply(*encryptor, "HELLO 2.9 (2.9.2) build\n"), "KHOOR 2.9 (2.9.2) exlog\n");
    EXPECT_EQ(encryptor->deobfuscate(bytesOf("GRZQORDG 10"), true), "DOWNLOAD 10");
    // The shift wraps from Z to A.
    auto wrapping = make();
    // A shift of 18 takes 'x' (23) back to 'f' (5).
    EXPECT_EQ(wrapping->deobfuscate(bytesOf("ZA x"), true), "HI f");
    // Forward by 18: P (15) gives 33 - 26 = 7, H; O gives G; N gives F; G (6) gives 24, Y.
    EXPECT_EQ(reply(*wrapping, "PONG\n"), "HGFY\n");
}

TEST_F(LineEncryption, LineThatLooksEncryptedWithoutACipherIsExaminedAgain)
{
    auto encryptor = make(false);
    const std::string encryptedLooking = "0123456789abcdef\x01";
    // With no cipher, the line that looks encrypted comes back as it is and fixes nothing, so the
    // next line is examined again and found rotated.
    EXPECT_EQ(encryptor->deobfuscate(bytesOf(encryptedLooking), true), encryptedLooking);
    EXPECT_EQ(encryptor->deobfuscate(bytesOf("KL 1"), true), "HI 1");
    EXPECT_EQ(encryptor->getRotN(), 3);
}

TEST_F(LineEncryption, TransportEncodingEscapesTheFiveSpecialBytes)
{
    // Each special byte b becomes EF followed by b + 1, so 0x00 gives EF 01 and 0xEF gives EF F0.
    // Other bytes pass unchanged, and one 0x0A ends the output.
    EXPECT_EQ(Kavro::CommandEncryptor::transportEncode(Bytes{0x00, 0x41, 0xEF}),
              (Bytes{0xEF, 0x01, 0x41, 0xEF, 0xF0, 0x0A}));
    const Bytes specials{0x00, 0x0A, 0x0D, 0x16, 0xEF};
    EXPECT_EQ(Kavro::CommandEncryptor::transportEncode(specials),
              (Bytes{0xEF, 0x01, 0xEF, 0x0B, 0xEF, 0x0E, 0xEF, 0x17, 0xEF, 0xF0, 0x0A}));

    Bytes all;
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<unsigned char>(b));
    Bytes encoded = Kavro::CommandEncryptor::transportEncode(all);
    // The last byte is the closing LF, so it is left out of the check.
    for (std::size_t i = 0; i + 1 < encoded.size(); ++i)
    {
        EXPECT_NE(encoded[i], 0x00);
        EXPECT_NE(encoded[i], 0x0A);
        EXPECT_NE(encoded[i], 0x0D);
    }
    // 0x16 is escaped too, although the loop above does not check for it.
    EXPECT_EQ(Kavro::CommandEncryptor::transportEncode(Bytes{0x16})[0], 0xEF);
    // Decoding the encoded form of all 256 byte values gives them back in order.
    Kavro::CommandEncryptor::transportDecode(encoded);
    EXPECT_EQ(encoded, all);
}

TEST_F(LineEncryption, TransportDecodingKeepsInnerLineFeedsAndDropsALoneTrailingEscape)
{
    // Only the final LF is removed; a 0x0A inside the data stays.
    Bytes withInnerLf{0x41, 0x0A, 0x42, 0x0A};
    Kavro::CommandEncryptor::transportDecode(withInnerLf);
    EXPECT_EQ(withInnerLf, (Bytes{0x41, 0x0A, 0x42}));
    // An escape byte with nothing after it is dropped.
    Bytes loneEscape{0x41, 0xEF};
    Kavro::CommandEncryptor::transportDecode(loneEscape);
    EXPECT_EQ(loneEscape, (Bytes{0x41}));
}

TEST_F(LineEncryption, AesMatchesTheStandardCounterModeVectors)
{
    // AES-256 in counter mode, four blocks of the standard example.
    const Bytes key = fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const Bytes counter = fromHex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    const Bytes plain = fromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                                "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const Bytes cipher = fromHex("601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
                                 "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6");
    AESEncryptor aes;
    // `length` is in and out: encrypt sets it to the ciphertext size. decrypt takes the size by
    // value and returns a string.
    uint64_t length = plain.size();
    const auto encrypted = aes.encrypt(plain.data(), length, counter, key);
    ASSERT_EQ(length, cipher.size());
    EXPECT_EQ(Bytes(encrypted.get(), encrypted.get() + length), cipher);
    const std::string decrypted = aes.decrypt(cipher.data(), cipher.size(), counter, key);
    EXPECT_EQ(Bytes(decrypted.begin(), decrypted.end()), plain);
}

TEST_F(LineEncryption, AesAgreesWithOpenSslForEveryLength)
{
    AESEncryptor aes;
    // Lengths of 0, 1, one short of a block, one block, one over, and several blocks, each with a
    // fresh random key, IV and input, compared with OpenSSL.
    for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 100u, 4096u})
    {
        const Bytes key = randomBytes(32);
        const Bytes iv = randomBytes(16);
        const Bytes plain = randomBytes(size);
        uint64_t length = size;
        const auto encrypted = aes.encrypt(plain.data(), length, iv, key);
        ASSERT_EQ(length, size);
        EXPECT_EQ(Bytes(encrypted.get(), encrypted.get() + length), opensslCtr(plain, iv, key)) << size;
    }
}

TEST_F(LineEncryption, AesRefusesWrongKeyOrIvSizes)
{
    AESEncryptor aes;
    const Bytes text = bytesOf("x");
    uint64_t length = 1;
    // A 16-byte key where 32 bytes are needed.
    EXPECT_THROW(aes.encrypt(text.data(), length, randomBytes(16), randomBytes(16)), Poco::InvalidArgumentException);
    // An 8-byte IV where 16 bytes are needed.
    EXPECT_THROW(aes.decrypt(text.data(), 1, randomBytes(8), randomBytes(32)), Poco::InvalidArgumentException);
}

TEST_F(LineEncryption, EncryptedRequestAndReplyRoundTripWithAClient)
{
    auto encryptor = make();
    const Bytes iv = randomBytes(16);
    const Bytes key = keyFor(iv);
    // The first request is both the line that decides the form and one that is decrypted, using
    // the key derived from its own IV.
    EXPECT_EQ(encryptor->deobfuscate(clientRequest("PING 1", iv, key), true), "PING 1");
    EXPECT_TRUE(encryptor->isEncrypted());
    EXPECT_TRUE(encryptor->isObfuscated());
    EXPECT_EQ(encryptor->getRotN(), 0);

    // Repeated so that replies with different amounts of filler are covered.
    for (int i = 0; i < 50; ++i)
    {
        const Bytes wire = encryptor->obfuscate("PONG 1797000000000\n", 19, true);
        // One LF only, at the end.
        for (std::size_t j = 0; j + 1 < wire.size(); ++j)
            ASSERT_NE(wire[j], 0x0A);
        const DecodedReply decoded = clientDecode(wire, key);
        EXPECT_EQ(decoded.text, "PONG 1797000000000");
        // Filler is at most 20 bytes, and a marker appears exactly when there is filler.
        EXPECT_LE(decoded.filler, 20u);
        EXPECT_EQ(decoded.marker, decoded.filler > 0);
    }
}

TEST_F(LineEncryption, KeyComesFromTheFirstIvOfTheConnection)
{
    auto encryptor = make();
    const Bytes firstIv = randomBytes(16);
    const Bytes key = keyFor(firstIv);
    EXPECT_EQ(encryptor->deobfuscate(clientRequest("HI 0123456789abcdef0123456789abcdef0123", firstIv, key), true),
              "HI 0123456789abcdef0123456789abcdef0123");
    // A later request under another IV is still decrypted with the first key.
    const Bytes secondIv = randomBytes(16);
    // The second request is encrypted with the first key but carries a new IV.
    EXPECT_EQ(encryptor->deobfuscate(clientRequest("DOWNLOAD 1000", secondIv, key), true), "DOWNLOAD 1000");
    // Asking for the key with a later IV still gives the key of the first IV.
    EXPECT_EQ(encryptor->getEncryptionKey(secondIv), key);
}

TEST_F(LineEncryption, RequestMarkerAndFillerAreCutOff)
{
    auto encryptor = make();
    const Bytes iv = randomBytes(16);
    // The literal is split because a hex escape takes every following hex digit: "\xEFfiller"
    // would swallow the 'f'.
    EXPECT_EQ(encryptor->deobfuscate(clientRequest("PING 7\xEF" "filler", iv, keyFor(iv)), true), "PING 7");
}

TEST_F(LineEncryption, ShortEncryptedRequestDecodesToNothing)
{
    auto encryptor = make();
    const Bytes iv = randomBytes(16);
    EXPECT_EQ(encryptor->deobfuscate(clientRequest("PING 1", iv, keyFor(iv)), true), "PING 1");
    // Once the form is encrypted, a 6-byte line is too short to hold the 16-byte IV and decodes to
    // an empty string.
    EXPECT_EQ(encryptor->deobfuscate(bytesOf("\x01short"), true), "");
}

TEST_F(LineEncryption, ReplyIvsNeverRepeat)
{
    auto encryptor = make();
    const Bytes iv = randomBytes(16);
    const Bytes key = keyFor(iv);
    encryptor->deobfuscate(clientRequest("PING 1", iv, key), true);
    // The request IV is put in the set first, so a reply that reused it would also fail.
    std::set<Bytes> seen{iv};
    for (int i = 0; i < 3000; ++i)
    {
        const DecodedReply decoded = clientDecode(encryptor->obfuscate("OK\n", 3, true), key);
        EXPECT_TRUE(seen.insert(decoded.iv).second) << "IV repeated after " << i << " replies";
    }
}

TEST_F(LineEncryption, UnpaddedReplyIsTheRawMessage)
{
    auto encryptor = make();
    const Bytes iv = randomBytes(16);
    const Bytes key = keyFor(iv);
    encryptor->deobfuscate(clientRequest("PING 1", iv, key), true);
    // With false, the reply is the IV and the ciphertext only: no marker, filler, escaping or LF.
    // "OK\n" loses its LF, which gives 16 + 2 bytes.
    const Bytes message = encryptor->obfuscate("OK\n", 3, false);
    ASSERT_EQ(message.size(), 16u + 2u);
    const Bytes plain = opensslCtr(Bytes(message.begin() + 16, message.end()), Bytes(message.begin(), message.begin() + 16), key);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "OK");
}

TEST_F(LineEncryption, KeyMixingValueMustHold32Bytes)
{
    // A mixing value of 31 bytes is refused at construction with std::invalid_argument.
    EXPECT_THROW(Kavro::CommandEncryptor(boost::shared_ptr<Kavro::IEncryptor>(),
                                         boost::make_shared<Kavro::Posix::ThreadFactory>(), 1u, Bytes(31)),
                 std::invalid_argument);
}

TEST(LineEncryptionKey, ParsesExactly64HexDigits)
{
    Bytes key;
    // 64 'a' digits give 32 bytes of 0xAA.
    EXPECT_TRUE(CommandEncryptionKey::parse(std::string(64, 'a'), key));
    EXPECT_EQ(key, Bytes(32, 0xAA));
    // Leading spaces and a trailing LF are skipped, and hex digits of either case are accepted.
    EXPECT_TRUE(CommandEncryptionKey::parse("  " + std::string(62, '0') + "Ff\n", key));
    EXPECT_EQ(key.back(), 0xFF);
    const Bytes before = key;
    // 63 digits, 65 digits, a non-hex 'g', an empty string, and a "0x" prefix filling 64
    // characters must all fail.
    for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                                   std::string(), std::string("0x") + std::string(62, '1')})
    {
        EXPECT_FALSE(CommandEncryptionKey::parse(bad, key)) << bad;
        // A failed parse leaves the output key untouched.
        EXPECT_EQ(key, before);
    }
}
} // namespace
