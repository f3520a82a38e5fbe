// The line protocol of a test port, end to end in process: the reader's line
// splitting, the decoding of the connection's form and the command dispatch.
//
// Input: a mode byte, then the client side.
//   mode 0: the bytes go on the wire as they are;
//   mode 1: lines (split at LF) sent plainly;
//   mode 2: lines sent rotated by the shift in the next byte;
//   mode 3: lines sent encrypted and transport-escaped, as a client does.
// Inputs the port would take for HTTP are left out (the HTTP parsers have
// their own targets), and so is an upload-statistics request, whose series
// waits in real time.
#include "FuzzServer.h"

#include "line/AESEncryptor.h"
#include "line/CommandEncryptionKey.h"
#include "netext/sniffing/FirstBytes.h"

#include "KavroSuite/CommandEncryption.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace
{
using Bytes = std::vector<unsigned char>;

constexpr std::size_t kReplyLimit = 1 << 20;

bool sniffedAsHttp(const std::string& wire)
{
    // The whole wire is there before the server looks: what its first bytes
    // still leave open is the line protocol's.
    const FirstBytes::Protocol protocol = FirstBytes::atEnd(wire);
    return protocol == FirstBytes::Protocol::Http || protocol == FirstBytes::Protocol::WebSocket;
}

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size())
    {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string rotated(std::string line, int shift)
{
    for (char& c : line)
    {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>('A' + (c - 'A' + shift) % 26);
        else if (c >= 'a' && c <= 'z')
            c = static_cast<char>('a' + (c - 'a' + shift) % 26);
    }
    return line;
}

// One request as a client encrypts it: IV, AES-256-CTR cipher text under the
// key both ends derive from the connection's first IV, transport escaping.
std::string encrypted(const std::string& line)
{
    static const Bytes iv = {0x01, 0x9c, 0x22, 0xf3, 0x4e, 0x05, 0xb7, 0x68, 0x11, 0xaa, 0x3d, 0xe2, 0x70, 0x0e, 0xc4, 0x5b};
    static const Bytes key = [] {
        Bytes mixing;
        CommandEncryptionKey::parse(CommandEncryptionKey::DEFAULT_VALUE, mixing);
        Bytes k(Kavro::CommandEncryptor::kKeyLength);
        for (std::size_t i = 0; i < k.size(); ++i)
            k[i] = static_cast<unsigned char>(iv[i % iv.size()] ^ mixing[i]);
        return k;
    }();
    Bytes message(iv);
    message.resize(iv.size() + line.size());
    AESEncryptor::transform(reinterpret_cast<const unsigned char*>(line.data()), line.size(), message.data() + iv.size(),
                            iv, key);
    const Bytes wire = Kavro::CommandEncryptor::transportEncode(message);
    return std::string(wire.begin(), wire.end());
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int mode = data[0] % 4;
    std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string wire;
    if (mode == 0)
    {
        wire = rest;
    }
    else
    {
        int shift = 0;
        if (mode == 2 && !rest.empty())
        {
            shift = static_cast<unsigned char>(rest[0]) % 26;
            rest.erase(0, 1);
        }
        for (const std::string& line : splitLines(rest))
        {
            if (holdsUploadStatsCommand(line))
                continue;
            if (mode == 1)
                wire += line + "\n";
            else if (mode == 2)
                wire += rotated(line, shift) + "\n";
            else
                wire += encrypted(line);
        }
    }
    if (wire.empty() || sniffedAsHttp(wire) || holdsUploadStatsCommand(wire))
        return 0;
    runServerConnection(wire, kReplyLimit);
    return 0;
}
