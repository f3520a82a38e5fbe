#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/random/mersenne_twister.hpp>
#include <boost/shared_ptr.hpp>

#include "KavroSuite/ILock.h"
#include "KavroSuite/IThreadFactory.h"

namespace Kavro {

// Symmetric cipher and random source behind the encrypted form of the command protocol.
class IEncryptor {
public:
    // Cipher text of length plain bytes; length is set to the cipher text's length.
    virtual boost::shared_ptr<unsigned char[]> encrypt(const unsigned char* data, uint64_t& length,
                                                      const std::vector<unsigned char>& iv,
                                                      const std::vector<unsigned char>& key) = 0;
    // Plain text of length cipher bytes.
    virtual std::string decrypt(const unsigned char* data, uint64_t length, const std::vector<unsigned char>& iv,
                                const std::vector<unsigned char>& key) = 0;
    // Fills buffer with length cryptographically strong random bytes.
    virtual void randomBytes(unsigned char* buffer, std::size_t length) = 0;
    virtual ~IEncryptor() = default;
};

// Per-connection codec of the command protocol. The first non-empty request line decides the
// form of the connection:
//   plain     - lines as they are;
//   rotated   - every ASCII letter shifted by 0..25 (the client's "HI" arrives as the pair of
//               consecutive capitals that HI becomes under its shift);
//   encrypted - IV (16 bytes) and AES-256-CTR cipher text, escaped for transport and ended by LF.
// Every later request is decoded and every reply encoded in that form.
//
// The AES key of a connection is the first IV it sees, mixed with a 32-byte key-mixing value
// shared by servers and clients; it is never logged. Reply IVs and filler bytes come from the
// cipher's random source, so they do not repeat.
class CommandEncryptor {
public:
    static constexpr unsigned char s_quoteChar = 0xEF;
    static constexpr std::size_t kIvLength = 16;
    static constexpr std::size_t kKeyLength = 32;
    static constexpr int kMaxFillerLength = 20;

    // keyMixing must hold kKeyLength bytes. The encryptor may be empty (no encrypted form until
    // one is set); the thread factory provides the lock (recursive) and may be empty only in
    // single-threaded use. The seed seeds the filler-length generator.
    CommandEncryptor(boost::shared_ptr<IEncryptor> encryptor, boost::shared_ptr<IThreadFactory> threadFactory,
                     unsigned int seed, const std::vector<unsigned char>& keyMixing);

    CommandEncryptor(const CommandEncryptor&) = delete;
    CommandEncryptor& operator=(const CommandEncryptor&) = delete;

    // Decides the form from a received line (once per connection).
    void detectObfuscation(const std::vector<unsigned char>& line);

    // Decodes one received line, given without its line end. An empty line gives an empty text
    // and does not decide the form. With transport set, an encrypted line is transport-decoded
    // first.
    std::string deobfuscate(const std::vector<unsigned char>& line, bool transport);
    std::string deobfuscate(const std::vector<char>& line, bool transport);

    // Encodes one reply. In the encrypted form the reply's final LF is left out, and with pad set
    // the marker and 0..20 random filler bytes are appended before encryption and the message is
    // transport-encoded (ending in LF); without pad the message is returned raw.
    std::vector<unsigned char> obfuscate(const char* text, uint64_t length, bool pad);

    // Escapes 0x00, LF, CR, 0x16 and 0xEF as 0xEF followed by the byte plus one, and appends LF.
    static std::vector<unsigned char> transportEncode(const std::vector<unsigned char>& data);
    // Undoes transportEncode in place; a final LF is dropped, a lone trailing escape byte too.
    static void transportDecode(std::vector<unsigned char>& data);

    // 16 random bytes from the cipher's random source; empty without a cipher.
    std::vector<unsigned char> generateRandomIV();

    // The connection's key, made from iv when there is none yet.
    const std::vector<unsigned char>& getEncryptionKey(const std::vector<unsigned char>& iv);
    void updateEncryptionKey(const std::vector<unsigned char>& iv);

    bool isEncrypted();
    unsigned char getRotN();
    void setIsEncrypted(bool encrypted);
    void setRotN(unsigned char shift);
    bool isObfuscated();
    void initializeObfuscationStatus(bool encrypted, unsigned char shift);

    boost::shared_ptr<IEncryptor> getEncryptor();
    void setEncryptor(const boost::shared_ptr<IEncryptor>& encryptor);

private:
    std::string decodeEncrypted(const std::vector<unsigned char>& line, bool transport,
                                const boost::shared_ptr<IEncryptor>& encryptor);
    std::vector<unsigned char> encodeEncrypted(const char* text, uint64_t length, bool pad,
                                               const boost::shared_ptr<IEncryptor>& encryptor);
    int drawFillerLength();

    std::vector<unsigned char> m_encryptionKey;
    boost::shared_ptr<IEncryptor> m_encryptor;
    boost::shared_ptr<ILock> m_lock;
    boost::shared_ptr<IThreadFactory> m_threadFactory;
    boost::random::mt19937 m_generator;
    bool m_obfuscationStatusInitialized;
    bool m_isEncrypted;
    unsigned char m_rotN;
    std::vector<unsigned char> m_keyMixing;
};

}  // namespace Kavro
