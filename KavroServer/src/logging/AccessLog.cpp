/*
 * Builds and emits access-log records. log looks up the "AccessLog" logger on each call, reads the
 * running server's instance ID, and writes the message from buildRecord, whose client-provided
 * texts are escaped and percent-encoded. The client address appears both hashed with the instance
 * ID and in plain text, and the formatter chooses which to output.
 */
#include "logging/AccessLog.h"

#include "app/KavroServer.h"

#include "KavroSuite/utilities.h"

#include <Poco/Crypto/DigestEngine.h>
#include <Poco/Logger.h>
#include <Poco/NumberFormatter.h>
#include <Poco/String.h>

const std::string AccessLog::LOGGER_NAME = "AccessLog";

bool AccessLog::enabled()
{
    // has returns null when the configuration defines no such logger, and unlike get it never
    // creates one.
    return !Poco::Logger::has(LOGGER_NAME).isNull();
}

void AccessLog::log(const std::string& text, const std::string& client, const std::string& referer,
                    const std::string& userAgent, const std::string& status, const std::string& session, long size)
{
    Poco::Logger::Ptr accessLogger = Poco::Logger::has(LOGGER_NAME);
    if (!accessLogger)
        return;
    // The instance ID is read for each record, so digests of the same client address agree for as
    // long as the instance ID stays the same.
    const Poco::UUID instanceId = KavroServer::instance().getServerInstanceId();
    accessLogger->log(buildRecord(instanceId, text, client, referer, userAgent, status, session, size));
}

void AccessLog::log(const Poco::Message& /*message*/)
{
}

std::string AccessLog::encode(const std::string& text)
{
    // Backslashes are doubled before quotes are escaped; in the reverse order, the backslash added
    // before a quote would itself be doubled. For example, a"b becomes a\"b.
    std::string escaped = Poco::replace(text, std::string("\\"), std::string("\\\\"));
    Poco::replaceInPlace(escaped, std::string("\""), std::string("\\\""));
    return Kavro::Url::encode(escaped, "/ \"\\");
}

std::string AccessLog::clientDigest(const Poco::UUID& instanceId, const std::string& client)
{
    Poco::Crypto::DigestEngine engine("sha1");
    engine.update(instanceId.toString());
    engine.update(client);
    return Poco::DigestEngine::digestToHex(engine.digest());
}

Poco::Message AccessLog::buildRecord(const Poco::UUID& instanceId, const std::string& text, const std::string& client,
                                     const std::string& referer, const std::string& userAgent,
                                     const std::string& status, const std::string& session, long size)
{
    // The default message: priority fatal, so any logger level but "none"
    // passes it; time, process and thread of the moment of logging.
    Poco::Message record;
    record.setText(encode(text));
    record.set("client", clientDigest(instanceId, client));
    record.set("client_plaintext", client);
    record.set("referer", encode(referer));
    record.set("useragent", encode(userAgent));
    record.set("status", status);
    // A negative size is logged as 0.
    record.set("size", Poco::NumberFormatter::format(size < 0 ? 0L : size));
    // The session text comes from the client, so it is escaped like the other texts.
    record.set("session", session.empty() ? std::string("-") : encode(session));
    return record;
}
