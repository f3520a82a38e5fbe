// The WebSocket front end of a test port, in process: the frame heads a
// client sends (masking, lengths, fragments, control frames) and the command
// parser behind them.
//
// Every input follows an accepted upgrade request. Input: a mode byte, then
//   mode 0: bytes sent as they are after the handshake;
//   mode 1: frames, each as a flags byte (FIN and opcode), a length byte and
//           that many payload bytes, masked as a client must.
// An upload-statistics request is left out: its series waits in real time.
#include "FuzzServer.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace
{
constexpr std::size_t kReplyLimit = 1 << 20;

const std::string kUpgrade = "GET /ws HTTP/1.1\r\n"
                             "Host: 127.0.0.1\r\n"
                             "User-Agent: fuzz\r\n"
                             "Upgrade: websocket\r\n"
                             "Connection: Upgrade\r\n"
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                             "Sec-WebSocket-Version: 13\r\n"
                             "\r\n";

std::string frame(unsigned char flags, const std::string& payload)
{
    static const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    std::string out;
    out += static_cast<char>(flags);
    if (payload.size() < 126)
    {
        out += static_cast<char>(0x80 | payload.size());
    }
    else
    {
        out += static_cast<char>(0x80 | 126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xff);
    }
    out.append(reinterpret_cast<const char*>(mask), sizeof mask);
    for (std::size_t i = 0; i < payload.size(); ++i)
        out += static_cast<char>(payload[i] ^ mask[i % 4]);
    return out;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string frames;
    if (data[0] % 2 == 0)
    {
        frames = rest;
    }
    else
    {
        std::size_t at = 0;
        while (at + 2 <= rest.size())
        {
            const unsigned char flags = static_cast<unsigned char>(rest[at]);
            const std::size_t length = static_cast<unsigned char>(rest[at + 1]);
            at += 2;
            const std::string payload = rest.substr(at, length);
            at += payload.size();
            if (!holdsUploadStatsCommand(payload))
                frames += frame(flags, payload);
        }
    }
    if (holdsUploadStatsCommand(frames))
        return 0;
    runServerConnection(kUpgrade + frames, kReplyLimit);
    return 0;
}
