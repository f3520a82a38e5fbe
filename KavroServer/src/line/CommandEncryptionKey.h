#pragma once

#include <string>
#include <vector>

// The 32-byte key-mixing value of the encrypted line protocol, shared with
// every client: read from "KavroServer.commandEncryptionKey" (64 hexadecimal
// digits) with the protocol's standard value as default. The value is never
// logged.
class CommandEncryptionKey
{
public:
    static const char* const CONFIG_KEY;
    static const char* const DEFAULT_VALUE;

    // Parses exactly 64 hexadecimal digits (either case, blanks around them
    // allowed) into 32 bytes; false for any other text, key then unchanged.
    static bool parse(const std::string& text, std::vector<unsigned char>& key);

    // The configured value, read once per process. A malformed value is
    // reported at error level (without the value) and the default is used.
    static const std::vector<unsigned char>& configured();
};
