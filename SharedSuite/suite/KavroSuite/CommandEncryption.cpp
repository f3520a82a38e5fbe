#include "KavroSuite/CommandEncryption.h"

#include <algorithm>
#include <stdexcept>

#include <boost/random/uniform_int_distribution.hpp>

#include "KavroSuite/utilities.h"

namespace Kavro {

namespace {

const unsigned char kLineFeed = 0x0A;

// Holds the encryptor's lock for a scope when there is one.
class OptionalLockGuard {
public:
    explicit OptionalLockGuard(const boost::shared_ptr<ILock>& lock) : m_lock(lock) {
        // Unlocks in the destructor only if lock() reported success; without a lock the guard does
        // nothing.
        m_locked = m_lock && m_lock->lock();
    }
    ~OptionalLockGuard() {
        if (m_locked) {
            m_lock->unlock();
        }
    }
    OptionalLockGuard(const OptionalLockGuard&) = delete;
    OptionalLockGuard& operator=(const OptionalLockGuard&) = delete;

private:
    boost::shared_ptr<ILock> m_lock;
    bool m_locked;
};

bool needsEscape(unsigned char c) {
    // The bytes transportEncode escapes; LF is among them, so the only raw LF in an encoded
    // message is its final terminator.
    return c == 0x00 || c == 0x0A || c == 0x0D || c == 0x16 || c == CommandEncryptor::s_quoteChar;
}

// Characters a plain command line consists of.
bool isPlainCommandChar(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
           c == '.' || c == '_';
}

}  // namespace

CommandEncryptor::CommandEncryptor(boost::shared_ptr<IEncryptor> encryptor,
                                   boost::shared_ptr<IThreadFactory> threadFactory, unsigned int seed,
                                   const std::vector<unsigned char>& keyMixing)
    : m_encryptor(std::move(encryptor)),
      m_threadFactory(std::move(threadFactory)),
      m_generator(seed),
      m_obfuscationStatusInitialized(false),
      m_isEncrypted(false),
      m_rotN(0),
      m_keyMixing(keyMixing) {
    // The key-mixing value is XORed byte for byte into the derived key, so its length must equal
    // the key length.
    if (m_keyMixing.size() != kKeyLength) {
        throw std::invalid_argument("CommandEncryptor: the key-mixing value must hold 32 bytes");
    }
    // Without a thread factory no lock exists and every guard below is a no-op.
    if (m_threadFactory) {
        m_lock = m_threadFactory->createLock();
    }
}

void CommandEncryptor::detectObfuscation(const std::vector<unsigned char>& line) {
    OptionalLockGuard guard(m_lock);
    // Detection happens only once; later lines keep the status already found.
    if (m_obfuscationStatusInitialized) {
        return;
    }
    m_rotN = 0;
    m_obfuscationStatusInitialized = true;
    m_isEncrypted = false;

    if (line.size() >= 3) {
        const unsigned char first = line[0];
        const unsigned char second = line[1];
        // "HI" under a shift: two consecutive capitals (Z wraps to A) and a blank.
        if (line[2] == ' ' && first >= 'A' && first <= 'Z' &&
            (second == first + 1 || (first == 'Z' && second == 'A'))) {
            // The shift that maps 'H' to the first letter: "IJ " gives 1, "AB " gives 19 (since
            // 'A' - 'H' + 26 = 19), and "HI " gives 0, which leaves the line plain.
            m_rotN = static_cast<unsigned char>((first - 'H' + 26) % 26);
            return;
        }
        if (line.size() >= kIvLength) {
            // A line at least an IV long counts as encrypted as soon as one byte lies outside the
            // plain command characters; shorter lines stay plain.
            m_isEncrypted = !std::all_of(line.begin(), line.end(), isPlainCommandChar);
        }
    }
    if (m_isEncrypted && !m_encryptor) {
        // Cannot be decoded yet: look at the next line anew.
        m_obfuscationStatusInitialized = false;
    }
}

std::string CommandEncryptor::deobfuscate(const std::vector<char>& line, bool transport) {
    return deobfuscate(std::vector<unsigned char>(line.begin(), line.end()), transport);
}

std::string CommandEncryptor::deobfuscate(const std::vector<unsigned char>& line, bool transport) {
    // Empty lines are returned as they are, without triggering detection.
    if (line.empty()) {
        return std::string();
    }
    detectObfuscation(line);
    const boost::shared_ptr<IEncryptor> encryptor = getEncryptor();
    // An encrypted status without an encryptor falls through and returns the line unchanged, since
    // the shift is then 0.
    if (isEncrypted() && encryptor) {
        return decodeEncrypted(line, transport, encryptor);
    }
    std::string text(line.begin(), line.end());
    const unsigned char shift = getRotN();
    if (shift != 0) {
        unrotN(text, static_cast<int8_t>(shift));
    }
    return text;
}

std::string CommandEncryptor::decodeEncrypted(const std::vector<unsigned char>& line, bool transport,
                                              const boost::shared_ptr<IEncryptor>& encryptor) {
    std::vector<unsigned char> data(line);
    if (transport) {
        // Transport-decoding undoes the escaping and drops the final LF before the IV is split
        // off.
        transportDecode(data);
    }
    // Too short to hold an IV: decoding gives an empty command.
    if (data.size() < kIvLength) {
        return std::string();
    }
    const std::vector<unsigned char> iv(data.begin(), data.begin() + kIvLength);
    const std::vector<unsigned char> key = getEncryptionKey(iv);
    std::string text = encryptor->decrypt(data.data() + kIvLength, data.size() - kIvLength, iv, key);
    // A reply marker and its filler may follow the command.
    const std::string::size_type marker = text.find(static_cast<char>(s_quoteChar));
    if (marker != std::string::npos) {
        // Everything from the first marker byte on is dropped, including the filler
        // encodeEncrypted may append.
        text.erase(marker);
    }
    return text;
}

std::vector<unsigned char> CommandEncryptor::obfuscate(const char* text, uint64_t length, bool pad) {
    const boost::shared_ptr<IEncryptor> encryptor = getEncryptor();
    if (isEncrypted() && encryptor) {
        return encodeEncrypted(text, length, pad, encryptor);
    }
    std::vector<unsigned char> encoded(text, text + length);
    const unsigned char shift = getRotN();
    if (shift != 0) {
        rotN(reinterpret_cast<char*>(encoded.data()), encoded.size(), static_cast<int8_t>(shift));
    }
    return encoded;
}

std::vector<unsigned char> CommandEncryptor::encodeEncrypted(const char* text, uint64_t length, bool pad,
                                                             const boost::shared_ptr<IEncryptor>& encryptor) {
    const std::vector<unsigned char> iv = generateRandomIV();
    const std::vector<unsigned char> key = getEncryptionKey(iv);

    // A single trailing LF is not encrypted; transportEncode adds its own terminator when padding.
    if (length > 0 && static_cast<unsigned char>(text[length - 1]) == kLineFeed) {
        --length;
    }
    std::vector<unsigned char> plain(text, text + length);
    if (pad) {
        // The filler is 0 to kMaxFillerLength random bytes; with 0 no marker is added, so the
        // plaintext is the bare command.
        const int fillerLength = drawFillerLength();
        if (fillerLength > 0) {
            plain.push_back(s_quoteChar);
            const std::size_t start = plain.size();
            plain.resize(start + static_cast<std::size_t>(fillerLength));
            encryptor->randomBytes(plain.data() + start, static_cast<std::size_t>(fillerLength));
        }
    }

    uint64_t cipherLength = plain.size();
    // cipherLength starts at the plaintext length and is then used as the number of cipher bytes
    // to copy after the IV.
    const boost::shared_ptr<unsigned char[]> cipher = encryptor->encrypt(plain.data(), cipherLength, iv, key);

    std::vector<unsigned char> message(iv);
    // Without cipher bytes the message is the IV alone.
    if (cipher) {
        message.insert(message.end(), cipher.get(), cipher.get() + cipherLength);
    }
    // Only padded messages are escaped and terminated; unpadded ones are returned as the raw IV
    // plus cipher bytes.
    return pad ? transportEncode(message) : message;
}

int CommandEncryptor::drawFillerLength() {
    OptionalLockGuard guard(m_lock);
    // The bounds are inclusive; the lock serialises use of the shared generator.
    boost::random::uniform_int_distribution<int> distribution(0, kMaxFillerLength);
    return distribution(m_generator);
}

std::vector<unsigned char> CommandEncryptor::transportEncode(const std::vector<unsigned char>& data) {
    std::vector<unsigned char> encoded;
    encoded.reserve(data.size() + data.size() / 8 + 1);
    for (const unsigned char c : data) {
        if (needsEscape(c)) {
            encoded.push_back(s_quoteChar);
            // An escaped byte is sent as the marker followed by the byte plus one: LF (0x0A)
            // becomes marker, 0x0B.
            encoded.push_back(static_cast<unsigned char>(c + 1));
        } else {
            encoded.push_back(c);
        }
    }
    encoded.push_back(kLineFeed);
    return encoded;
}

void CommandEncryptor::transportDecode(std::vector<unsigned char>& data) {
    std::size_t out = 0;
    const std::size_t size = data.size();
    for (std::size_t in = 0; in < size; ++in) {
        const unsigned char c = data[in];
        // Only an LF in the very last position is treated as the terminator; any other LF is kept.
        if (c == kLineFeed && in + 1 == size) {
            break;
        }
        if (c == s_quoteChar) {
            if (in + 1 == size) {
                // An escape without its second byte: nothing to decode.
                break;
            }
            // The byte after a marker is restored by subtracting one, the inverse of
            // transportEncode; decoding works in place because out never passes in.
            data[out++] = static_cast<unsigned char>(data[++in] - 1);
        } else {
            data[out++] = c;
        }
    }
    data.resize(out);
}

std::vector<unsigned char> CommandEncryptor::generateRandomIV() {
    const boost::shared_ptr<IEncryptor> encryptor = getEncryptor();
    // Without an encryptor the IV is empty, and getEncryptionKey then leaves the key unset.
    if (!encryptor) {
        return std::vector<unsigned char>();
    }
    std::vector<unsigned char> iv(kIvLength);
    encryptor->randomBytes(iv.data(), iv.size());
    return iv;
}

const std::vector<unsigned char>& CommandEncryptor::getEncryptionKey(const std::vector<unsigned char>& iv) {
    OptionalLockGuard guard(m_lock);
    // The key is derived from the first non-empty IV seen and kept afterwards, so later IVs do not
    // change it.
    if (m_encryptionKey.empty()) {
        updateEncryptionKey(iv);
    }
    return m_encryptionKey;
}

void CommandEncryptor::updateEncryptionKey(const std::vector<unsigned char>& iv) {
    OptionalLockGuard guard(m_lock);
    if (iv.empty()) {
        return;
    }
    m_encryptionKey.assign(kKeyLength, 0);
    for (std::size_t i = 0; i < kKeyLength; ++i) {
        // IV bytes repeat when the IV is shorter than the key: with an IV of n bytes, key byte i
        // uses IV byte i % n.
        m_encryptionKey[i] = static_cast<unsigned char>(iv[i % iv.size()] ^ m_keyMixing[i]);
    }
}

bool CommandEncryptor::isEncrypted() {
    OptionalLockGuard guard(m_lock);
    return m_isEncrypted;
}

unsigned char CommandEncryptor::getRotN() {
    OptionalLockGuard guard(m_lock);
    return m_rotN;
}

void CommandEncryptor::setIsEncrypted(bool encrypted) {
    OptionalLockGuard guard(m_lock);
    m_isEncrypted = encrypted;
}

void CommandEncryptor::setRotN(unsigned char shift) {
    OptionalLockGuard guard(m_lock);
    m_rotN = shift;
}

bool CommandEncryptor::isObfuscated() {
    OptionalLockGuard guard(m_lock);
    return m_isEncrypted || m_rotN != 0;
}

void CommandEncryptor::initializeObfuscationStatus(bool encrypted, unsigned char shift) {
    m_isEncrypted = encrypted;
    m_rotN = shift;
    m_obfuscationStatusInitialized = true;
}

boost::shared_ptr<IEncryptor> CommandEncryptor::getEncryptor() {
    OptionalLockGuard guard(m_lock);
    return m_encryptor;
}

void CommandEncryptor::setEncryptor(const boost::shared_ptr<IEncryptor>& encryptor) {
    OptionalLockGuard guard(m_lock);
    m_encryptor = encryptor;
}

}  // namespace Kavro
