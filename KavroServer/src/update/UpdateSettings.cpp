/*
 * Reads the updater's download limits and deadline from the configuration, each through
 * positive(), which falls back on the compiled default. read() fills only checkMaxBytes,
 * signatureMaxBytes, archiveMaxBytes and downloadDeadlineSeconds; the interval and key-file names
 * are defined here but not read by it.
 */
#include "update/UpdateSettings.h"

#include "app/KavroServer.h"

#include <Poco/NumberParser.h>
#include <Poco/String.h>

const std::string UpdateSettings::INITIAL_INTERVAL_KEY = "KavroServer.updateRequestInitialInterval";
const std::string UpdateSettings::INTERVAL_KEY = "KavroServer.updateRequestInterval";
const std::string UpdateSettings::CHECK_MAX_BYTES_KEY = "KavroServer.updateCheckMaxBytes";
const std::string UpdateSettings::SIGNATURE_MAX_BYTES_KEY = "KavroServer.updateSignatureMaxBytes";
const std::string UpdateSettings::ARCHIVE_MAX_BYTES_KEY = "KavroServer.updateArchiveMaxBytes";
const std::string UpdateSettings::DOWNLOAD_DEADLINE_KEY = "KavroServer.updateDownloadDeadlineSeconds";
const std::string UpdateSettings::PUBLIC_KEY_FILE_KEY = "KavroServer.updatePublicKeyFile";

int64_t UpdateSettings::positive(const Poco::Util::AbstractConfiguration& config, const std::string& key,
                                 int64_t fallback)
{
    // A missing key gives the fallback silently; only a present but unusable value is warned
    // about.
    if (!config.has(key))
        return fallback;
    const std::string text = config.getString(key);
    Poco::Int64 value = 0;
    // Surrounding blanks are trimmed: " 4096 " gives 4096, while "0", "-5" or "4k" give the
    // fallback.
    if (Poco::NumberParser::tryParse64(Poco::trim(text), value) && value > 0)
        return value;
    poco_warning_f3(logger(), "Server Updater: '%s' is not a positive whole number for %s; using %?d", text, key, fallback);
    return fallback;
}

UpdateSettings UpdateSettings::read(const Poco::Util::AbstractConfiguration& config)
{
    UpdateSettings settings;
    // The cast cannot lose a value, since positive() returns only numbers above zero.
    settings.checkMaxBytes = static_cast<uint64_t>(positive(config, CHECK_MAX_BYTES_KEY, DEFAULT_CHECK_MAX_BYTES));
    settings.signatureMaxBytes =
        static_cast<uint64_t>(positive(config, SIGNATURE_MAX_BYTES_KEY, DEFAULT_SIGNATURE_MAX_BYTES));
    settings.archiveMaxBytes = static_cast<uint64_t>(positive(config, ARCHIVE_MAX_BYTES_KEY, DEFAULT_ARCHIVE_MAX_BYTES));
    settings.downloadDeadlineSeconds = positive(config, DOWNLOAD_DEADLINE_KEY, DEFAULT_DOWNLOAD_DEADLINE_SECONDS);
    return settings;
}
