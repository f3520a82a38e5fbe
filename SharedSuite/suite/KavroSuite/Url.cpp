/*
 * Percent-encodes text byte by byte. ASCII letters and digits, the fixed marks and any
 * caller-given safe characters are copied, and every other byte is written as "%" followed by two
 * uppercase hexadecimal digits.
 */
#include "KavroSuite/utilities.h"

namespace Kavro {
namespace Url {

namespace {

bool isAsciiAlphanumeric(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::string encode(const std::string& text, const std::string& extraSafeCharacters) {
    static const char kHexDigits[] = "0123456789ABCDEF";
    const std::string safe = extraSafeCharacters + "-_.!~*()";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        // Reading the byte as unsigned keeps bytes above 0x7F within the two 0..15 nibble indexes.
        const unsigned char byte = static_cast<unsigned char>(c);
        if (isAsciiAlphanumeric(byte) || safe.find(c) != std::string::npos) {
            encoded.push_back(c);
        } else {
            encoded.push_back('%');
            // For example, a space (0x20) becomes "%20", and byte 0xE9 becomes "%E9".
            encoded.push_back(kHexDigits[byte >> 4]);
            encoded.push_back(kHexDigits[byte & 0x0F]);
        }
    }
    return encoded;
}

}  // namespace Url
}  // namespace Kavro
