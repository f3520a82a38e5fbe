#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace Poco
{
namespace Net
{
class StreamSocket;
}
} // namespace Poco

class KavroServer;

// The one application object of a fuzzing process, made on first use with
// every log channel silenced and the download block generated. Parsers that
// read the configuration or the server state find it through this object.
KavroServer& fuzzServer();

// Runs one accepted test-port connection in process over loopback TCP: the
// client bytes are sent and the client's sending side is shut down before
// the connection runs, so the server reads exactly these bytes and then the
// end of the stream. Replies are read and thrown away; once replyLimit bytes
// have arrived the client resets the connection, which ends any long
// transfer. Returns the reply bytes read; with replies given, they are kept
// there as well.
std::size_t runServerConnection(const std::string& clientBytes, std::size_t replyLimit,
                                std::string* replies = nullptr);

// Sends every byte, as long as the socket takes them.
void sendAll(Poco::Net::StreamSocket& client, const std::string& bytes);

// Reads replies through receive until it gives no byte, throws, or replyLimit
// bytes have arrived; at the limit the client socket is set to reset the
// connection when it closes, so that the server's next send fails. Returns
// the bytes read.
std::size_t readReplies(Poco::Net::StreamSocket& client, std::size_t replyLimit,
                        const std::function<int(char* buffer, int length)>& receive);

// True when text holds "UPLOAD_STATS" under any letter rotation (shift 0
// included). Such a command waits in real time for a series of readings,
// which a fuzzing run cannot afford; its arguments have their own target.
bool holdsUploadStatsCommand(const std::string& text);
