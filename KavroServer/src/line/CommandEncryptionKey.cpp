/*
 * Turns the configured hexadecimal key text into 32 bytes and caches the result for the process; a
 * malformed configured value is reported and the built-in default is parsed instead.
 */
#include "line/CommandEncryptionKey.h"

#include "app/HexDigit.h"
#include "app/KavroServer.h"

#include <Poco/String.h>

const char* const CommandEncryptionKey::CONFIG_KEY = "KavroServer.commandEncryptionKey";
const char* const CommandEncryptionKey::DEFAULT_VALUE =
    "faca089d28141c2a92ae4b88e8507894d051a9a37baedb95b3c1eb7ad176c0e4";

namespace
{
const std::size_t KEY_BYTES = 32;

std::vector<unsigned char> loadConfigured()
{
    std::vector<unsigned char> key;
    // The default is used both when the setting is absent and, below, when it is present but
    // malformed.
    const std::string text = config().getString(CommandEncryptionKey::CONFIG_KEY, CommandEncryptionKey::DEFAULT_VALUE);
    if (CommandEncryptionKey::parse(text, key))
        return key;
    poco_error_f1(logger(), "%s is not 64 hexadecimal digits; the default value is used",
                  std::string(CommandEncryptionKey::CONFIG_KEY));
    CommandEncryptionKey::parse(CommandEncryptionKey::DEFAULT_VALUE, key);
    return key;
}
} // namespace

bool CommandEncryptionKey::parse(const std::string& text, std::vector<unsigned char>& key)
{
    const std::string digits = Poco::trim(text);
    if (digits.size() != KEY_BYTES * 2)
        return false;
    // Bytes are parsed into a scratch vector and swapped in only after all 64 digits pass, so a
    // failure leaves the caller's key untouched. For example, the digits "0a" give 0*16+10 = 10.
    std::vector<unsigned char> parsed(KEY_BYTES);
    for (std::size_t i = 0; i < KEY_BYTES; ++i)
    {
        const int high = hexDigitValue(digits[2 * i]);
        const int low = hexDigitValue(digits[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        parsed[i] = static_cast<unsigned char>(high * 16 + low);
    }
    key.swap(parsed);
    return true;
}

const std::vector<unsigned char>& CommandEncryptionKey::configured()
{
    // A function-local static is initialised once, thread-safely, so the configuration is read
    // only on the first call and later changes to the setting have no effect.
    static const std::vector<unsigned char> key = loadConfigured();
    return key;
}
