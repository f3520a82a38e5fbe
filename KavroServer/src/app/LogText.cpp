/*
 * Copies text byte by byte, passing printable ASCII unchanged and expanding every other byte to a
 * six-character hex tag.
 */
#include "app/LogText.h"

#include <cstdio>

std::string escapeForLog(const std::string& text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text)
    {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte <= 0x7E)
        {
            escaped += c;
        }
        else
        {
            // Eight bytes hold the six tag characters and snprintf's terminator.
            char code[8];
            std::snprintf(code, sizeof(code), "<0x%02x>", byte);
            escaped += code;
        }
    }
    return escaped;
}
