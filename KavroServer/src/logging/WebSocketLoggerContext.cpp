/*
 * Writes one access-log line for a WebSocket command when its scope object is destroyed, reusing
 * the HTTP helpers to read client, Referer and User-Agent from the upgrade request. The command
 * text is copied, but session, status and bytes are references that must outlive the object.
 */
#include "logging/WebSocketLoggerContext.h"

#include "logging/AccessLog.h"
#include "logging/HttpLoggerContext.h"

#include <Poco/Format.h>
#include <Poco/Net/HTTPServerRequest.h>

WebSocketLoggerContext::WebSocketLoggerContext(const Poco::Net::HTTPServerRequest& request, const std::string& command,
                                               const std::string& session, const std::string& status,
                                               const long& bytes)
    : m_request(request)
    , m_command(command)
    , m_session(session)
    , m_status(status)
    , m_bytes(bytes)
{
}

WebSocketLoggerContext::~WebSocketLoggerContext()
{
    // Returns before any formatting when there is no command or the access log is off.
    if (m_command.empty() || !AccessLog::enabled())
        return;
    // Never lets an exception out: a failed record is dropped.
    try
    {
        AccessLog::log(Poco::format("%s WS/1.0", m_command), HttpLoggerContext::clientAddress(m_request),
                       HttpLoggerContext::referer(m_request), HttpLoggerContext::userAgent(m_request), m_status,
                       m_session, m_bytes);
    }
    catch (...)
    {
    }
}
