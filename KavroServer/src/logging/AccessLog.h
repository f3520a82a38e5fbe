#pragma once

#include <Poco/Message.h>
#include <Poco/UUID.h>

#include <string>

// Writes one access-log record per HTTP exchange, WebSocket session or
// WebSocket command to the logger "AccessLog", when the logging configuration
// defines one. Every record carries the request text and the named parameters
// "client" (SHA-1 over the server instance ID and the client address),
// "client_plaintext", "referer", "useragent", "status", "size" and "session";
// the configured formatter picks which of them reach the output.
class AccessLog
{
public:
    static const std::string LOGGER_NAME;

    // True when the logging configuration defines the "AccessLog" logger.
    // Callers check it before assembling a record's texts: without the
    // logger nothing would be written, and an answer costs less without them.
    static bool enabled();

    // Writes one record; does nothing when no "AccessLog" logger exists.
    static void log(const std::string& text, const std::string& client, const std::string& referer,
                    const std::string& userAgent, const std::string& status, const std::string& session, long size);

    // Kept for callers that build their own message; writes nothing.
    static void log(const Poco::Message& message);

    // Escapes backslashes and double quotes with a backslash, then
    // percent-encodes everything but letters, digits, "-_.!~*()", the slash,
    // the blank, the double quote and the backslash. The result holds no bare
    // double quote, line feed or non-ASCII byte.
    static std::string encode(const std::string& text);

    // Lowercase hexadecimal SHA-1 over the instance ID's text followed by the client address.
    static std::string clientDigest(const Poco::UUID& instanceId, const std::string& client);

    // The record log() writes, for the given server instance ID.
    static Poco::Message buildRecord(const Poco::UUID& instanceId, const std::string& text, const std::string& client,
                                     const std::string& referer, const std::string& userAgent,
                                     const std::string& status, const std::string& session, long size);

    AccessLog() = delete;
};
