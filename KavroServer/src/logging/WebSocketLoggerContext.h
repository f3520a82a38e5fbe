#pragma once

#include <string>

namespace Poco
{
namespace Net
{
class HTTPServerRequest;
} // namespace Net
} // namespace Poco

// Scope object that writes the access-log record of one WebSocket command (or
// of a whole WebSocket session) when it ends: "<command> WS/1.0" with the
// client, Referer and User-Agent of the upgrade request and the referenced
// status, session and byte count as they are at that moment. An empty command
// text (a close frame, for one) writes nothing.
class WebSocketLoggerContext
{
public:
    WebSocketLoggerContext(const Poco::Net::HTTPServerRequest& request, const std::string& command,
                           const std::string& session, const std::string& status, const long& bytes);
    virtual ~WebSocketLoggerContext();

    WebSocketLoggerContext(const WebSocketLoggerContext&) = delete;
    WebSocketLoggerContext& operator=(const WebSocketLoggerContext&) = delete;

private:
    const Poco::Net::HTTPServerRequest& m_request;
    const std::string m_command;
    const std::string& m_session;
    const std::string& m_status;
    const long& m_bytes;
};
