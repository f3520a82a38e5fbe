// A request answered on a keep-alive loop thread from its head alone gets
// the handler's answer. For any head the loop would answer itself, the same
// head runs through a whole test-port connection in process, as a worker
// serves it; its answer must be the loop's text byte for byte (the Date
// aside), and with it the decision to keep the connection alive. A head the
// loop leaves to the handler needs no check: the handler answers it.
//
// Input: a mode byte, then
//   mode 0: the head's bytes as sent;
//   mode 1: the head's lines, each ended by LF; each goes out ended by
//           CR LF, and an empty line ends the head.
#include "FuzzServer.h"

#include "app/KavroServer.h"
#include "http/QuickHttpRequest.h"
#include "logging/AccessLog.h"
#include "netext/httpserver/CannedAnswer.h"
#include "netext/sniffing/FirstBytes.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace
{
constexpr std::size_t REPLY_LIMIT = 1 << 16;

std::string wireOf(int mode, const std::string& rest)
{
    if (mode == 0)
        return rest;
    std::string wire;
    std::size_t start = 0;
    while (start < rest.size())
    {
        std::size_t end = rest.find('\n', start);
        if (end == std::string::npos)
            end = rest.size();
        wire.append(rest, start, end - start).append("\r\n");
        start = end + 1;
    }
    return wire + "\r\n";
}

// The value of the first field of that name in an answer's head, as written
// (the connection writes its own fields in one spelling).
std::string fieldOf(const std::string& reply, const std::string& name)
{
    const std::string mark = "\r\n" + name + ": ";
    const std::size_t at = reply.find(mark);
    const std::size_t headEnd = reply.find("\r\n\r\n");
    if (at == std::string::npos || at >= headEnd)
        return std::string();
    const std::size_t start = at + mark.size();
    return reply.substr(start, reply.find("\r\n", start) - start);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string wire = wireOf(data[0] % 2, std::string(reinterpret_cast<const char*>(data) + 1, size - 1));

    // A connection's first bytes that begin like a WebSocket upgrade
    // ("GET /ws") start a WebSocket session, whatever follows. The loop
    // answers heads only on kept-alive connections, where such a target is
    // an ordinary request: the connection run here, a fresh one, does not
    // serve it as the loop's would be.
    if (FirstBytes::classify(wire) == FirstBytes::Protocol::WebSocket)
        return 0;
    KavroServer& server = fuzzServer();
    const std::optional<QuickHead> head = readQuickHead(wire);
    if (!head)
        return 0;
    const std::optional<CannedAnswer> canned = cannedAnswerFor(
        *head, [&server](const std::string& agent) { return server.isUserAgentAllowed(agent); }, AccessLog::enabled());
    if (!canned)
        return 0;

    std::string reply;
    runServerConnection(wire, REPLY_LIMIT, &reply);
    // The loop keeps a connection alive when the head asks for it, as the
    // handler's connection does with the server's settings (keep-alive on,
    // this being the connection's first request).
    std::string expected;
    appendCannedAnswer(*canned, canned->keepAliveAsked, fieldOf(reply, "Date"), fieldOf(reply, "Server"), expected);
    if (reply != expected)
    {
        std::fprintf(stderr, "The loop would answer:\n%s\nThe handler answered:\n%s\n", expected.c_str(),
                     reply.c_str());
        std::abort();
    }
    return 0;
}
