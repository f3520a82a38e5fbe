/*
 * Checks a configuration before the server starts. It loads one candidate file by its extension
 * and reports why loading failed. It walks the file's keys to warn about any that are missing from
 * the known-key table, and checks that the table's boolean and integer keys parse. It also opens
 * every file a logging file channel names, so a bad path stops the start. Every hard failure is a
 * ConfigurationException whose message names the file, key or path.
 */
#include "app/ConfigurationCheck.h"

#include <Poco/Error.h>
#include <Poco/File.h>
#include <Poco/Format.h>
#include <Poco/Path.h>
#include <Poco/Util/IniFileConfiguration.h>
#include <Poco/Util/PropertyFileConfiguration.h>
#include <Poco/Util/XMLConfiguration.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

POCO_IMPLEMENT_EXCEPTION(ConfigurationException, Poco::Exception, "Configuration error")

namespace
{
// Decides how valueTypeErrors reads a known key: Text values are never checked, Bool goes through
// getBool, and Int through getInt.
enum class ValueType
{
    Text,
    Bool,
    Int,
};

struct KnownKey
{
    const char* name;
    ValueType type;
};

// Every "KavroServer." key some part of the server reads. Port and address
// lists are text here: their items are judged one by one where they are read.
// A unit test holds this table to the key literals of the sources, so a key is
// written out whole where it is read.
const KnownKey kKnownKeys[] = {
    {"KavroServer.addresses", ValueType::Text},
    {"KavroServer.adminPassword", ValueType::Text},
    {"KavroServer.allowedDomains", ValueType::Text},
    {"KavroServer.apiUrl", ValueType::Text},
    {"KavroServer.commandEncryptionKey", ValueType::Text},
    {"KavroServer.corsTokenPublicKeyFile", ValueType::Text},
    {"KavroServer.enableAutoUpdate", ValueType::Bool},
    {"KavroServer.excludeDefaultDomains", ValueType::Bool},
    {"KavroServer.host.id", ValueType::Text},
    {"KavroServer.host.password", ValueType::Text},
    {"KavroServer.hostApiUrl", ValueType::Text},
    {"KavroServer.httpPorts", ValueType::Text},
    {"KavroServer.ipTracking.gcIntervalMinutes", ValueType::Int},
    {"KavroServer.ipTracking.maxConnPerIp", ValueType::Int},
    {"KavroServer.ipTracking.maxIdleAgeMinutes", ValueType::Int},
    {"KavroServer.ipTracking.metricTopIpCount", ValueType::Int},
    {"KavroServer.ipTracking.slidingWindowBucketLengthMinutes", ValueType::Int},
    {"KavroServer.listenBacklog", ValueType::Int},
    {"KavroServer.maxConnectionSeconds", ValueType::Int},
    {"KavroServer.performTraceroutes", ValueType::Bool},
    {"KavroServer.resultEndpointUrl", ValueType::Text},
    {"KavroServer.sendStatsInterval", ValueType::Int},
    {"KavroServer.ssl.letsEncryptMaxRetrySeconds", ValueType::Int},
    {"KavroServer.ssl.letsEncryptRetryScaling", ValueType::Text}, // a number; anything else counts as 1.0
    {"KavroServer.ssl.letsEncryptRetrySeconds", ValueType::Int},
    {"KavroServer.ssl.useLetsEncrypt", ValueType::Bool},
    {"KavroServer.tcpPorts", ValueType::Text},
    {"KavroServer.traceroute.allowPrivateTargets", ValueType::Bool},
    {"KavroServer.traceroute.maxQueuedJobs", ValueType::Int},
    {"KavroServer.traceroute.probeTimeoutMs", ValueType::Int},
    {"KavroServer.udpPorts", ValueType::Text},
    {"KavroServer.updateArchiveMaxBytes", ValueType::Int},
    {"KavroServer.updateCheckMaxBytes", ValueType::Int},
    {"KavroServer.updateDownloadDeadlineSeconds", ValueType::Int},
    {"KavroServer.updatePublicKeyFile", ValueType::Text},
    {"KavroServer.updateRequestInitialInterval", ValueType::Int},
    {"KavroServer.updateRequestInterval", ValueType::Int},
    {"KavroServer.updateSignatureMaxBytes", ValueType::Int},
    {"KavroServer.uploadStats.maxSeries", ValueType::Int},
    {"KavroServer.uploadStats.maxSeriesPerIp", ValueType::Int},
    {"KavroServer.useIPv4", ValueType::Bool},
    {"KavroServer.useIPv6", ValueType::Bool},
    {"KavroServer.userAgentFilterEnabled", ValueType::Bool},
    {"KavroServer.workerThreadPool.capacity", ValueType::Int},
    {"KavroServer.workerThreadPool.stackSizeBytes", ValueType::Int},
};

// Linear search of the table by full key name; the pointer returned points into the static table,
// or is null for an unknown key.
const KnownKey* findKnownKey(const std::string& name)
{
    for (const KnownKey& key : kKnownKeys)
    {
        if (name == key.name)
            return &key;
    }
    return nullptr;
}

// Top-level sections that belong to the framework, judged by it: logging,
// the application's own keys, and the TLS manager's "openSSL." settings.
bool isFrameworkSection(const std::string& root)
{
    // unknownKeyWarnings compares this only against the first key component, so any key beneath
    // these roots escapes the unknown-key check.
    return root == "logging" || root == "application" || root == "openSSL";
}

// For example, ("", "a") gives "a" and ("a", "b") gives "a.b".
std::string join(const std::string& prefix, const std::string& key)
{
    return prefix.empty() ? key : prefix + "." + key;
}

// Depth-first walk: a key with no subkeys is recorded under its full path, while keys with subkeys
// are represented only by their leaves; for example, root "KavroServer" with child "ssl" holding
// "useLetsEncrypt" yields "KavroServer.ssl.useLetsEncrypt".
void collectLeaves(const Poco::Util::AbstractConfiguration& config, const std::string& prefix, std::vector<std::string>& leaves)
{
    Poco::Util::AbstractConfiguration::Keys keys;
    config.keys(prefix, keys);
    if (keys.empty())
    {
        leaves.push_back(prefix);
        return;
    }
    for (const auto& key : keys)
        collectLeaves(config, join(prefix, key), leaves);
}

// True when any byte is whitespace; the cast to unsigned char keeps std::isspace defined for bytes
// above 127.
bool hasBlank(const std::string& text)
{
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Matches the configured class name with or without the Poco:: prefix; channels of any other class
// are not checked.
bool isFileChannelClass(const std::string& name)
{
    return name == "FileChannel" || name == "SimpleFileChannel" || name == "Poco::FileChannel" ||
           name == "Poco::SimpleFileChannel";
}

void addFileChannel(const Poco::Util::AbstractConfiguration& config, const std::string& channelKey,
                    const std::string& label, std::vector<std::pair<std::string, std::string>>& paths)
{
    // A missing class reads as empty and is skipped, and so is a file channel with no path.
    if (!isFileChannelClass(config.getString(channelKey + ".class", "")))
        return;
    const std::string path = config.getString(channelKey + ".path", "");
    if (!path.empty())
        paths.emplace_back(label, path);
}
} // namespace

Poco::AutoPtr<Poco::Util::AbstractConfiguration> loadConfigurationFile(const std::string& path)
{
    Poco::File file(path);
    try
    {
        // Nothing at the path returns null before any other check, so absence never raises an
        // exception.
        if (!file.exists())
            return nullptr;
        if (file.isDirectory())
            throw ConfigurationException(Poco::format("Cannot load configuration file %s: it is a directory", path));
        // The parsers say only "cannot open"; the operator needs the reason.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
        {
            // errno is saved before any further call can overwrite it.
            const int error = errno;
            throw ConfigurationException(
                Poco::format("Cannot load configuration file %s: %s", path, Poco::Error::getMessage(error)));
        }
        ::close(fd);

        // The extension is compared case-sensitively and without its dot, so "server.INI", or a
        // file without an extension, reaches the unknown-format error.
        const std::string extension = Poco::Path(path).getExtension();
        if (extension == "properties")
            return new Poco::Util::PropertyFileConfiguration(path);
        if (extension == "ini")
            return new Poco::Util::IniFileConfiguration(path);
        if (extension == "xml")
            return new Poco::Util::XMLConfiguration(path);
        throw ConfigurationException(Poco::format("Cannot load configuration file %s: unknown format", path));
    }
    catch (const ConfigurationException&)
    {
        // This exception already carries the path and reason; it is rethrown unchanged so the
        // Poco::Exception handler below does not wrap it a second time.
        throw;
    }
    catch (const Poco::Exception& exc)
    {
        // Parser errors, such as malformed content, are wrapped with the path so every failure
        // leaves as a ConfigurationException.
        throw ConfigurationException(Poco::format("Cannot load configuration file %s: %s", path, exc.displayText()));
    }
    catch (const std::exception& exc)
    {
        throw ConfigurationException(Poco::format("Cannot load configuration file %s: %s", path, std::string(exc.what())));
    }
}

std::vector<std::string> unknownKeyWarnings(const Poco::Util::AbstractConfiguration& file, const std::string& source)
{
    std::vector<std::string> warnings;
    Poco::Util::AbstractConfiguration::Keys roots;
    file.keys(roots);
    for (const auto& root : roots)
    {
        if (isFrameworkSection(root))
            continue;
        std::vector<std::string> leaves;
        collectLeaves(file, root, leaves);
        for (const auto& key : leaves)
        {
            if (findKnownKey(key))
                continue;
            // A key that contains blanks and has an empty value is taken as a text line that
            // lacked "=", and is worded that way; every other unknown key gets the generic
            // warning.
            if (hasBlank(key) && file.getRawString(key, "").empty())
                warnings.push_back(Poco::format("Configuration line \"%s\" in %s has no \"=\"; ignored", key, source));
            else
                warnings.push_back(Poco::format("Unknown configuration key \"%s\" in %s; ignored", key, source));
        }
    }
    return warnings;
}

std::vector<std::string> knownConfigurationKeys()
{
    std::vector<std::string> names;
    for (const KnownKey& key : kKnownKeys)
        names.emplace_back(key.name);
    return names;
}

std::vector<std::string> valueTypeErrors(const Poco::Util::AbstractConfiguration& config)
{
    std::vector<std::string> errors;
    for (const KnownKey& key : kKnownKeys)
    {
        // Text keys and absent keys are skipped, so a missing value is never reported here.
        if (key.type == ValueType::Text || !config.hasProperty(key.name))
            continue;
        // The raw value is kept for the message, so the operator sees it as written, for example
        // "yess" for a Bool key.
        const std::string value = config.getRawString(key.name, "");
        try
        {
            // The parsed value is discarded; only whether getBool or getInt throws matters.
            if (key.type == ValueType::Bool)
                config.getBool(key.name);
            else
                config.getInt(key.name);
        }
        catch (const Poco::Exception&)
        {
            const char* expected = key.type == ValueType::Bool ? "a boolean (true/false, yes/no, on/off, 1/0)"
                                                               : "a whole number";
            errors.push_back(Poco::format("Configuration key \"%s\" has the value \"%s\", which is not %s", std::string(key.name),
                                          value, std::string(expected)));
        }
    }
    return errors;
}

// Collects (label, path) pairs from named channels and from channels defined inside a logger; a
// logger's label reads "logger <name>".
std::vector<std::pair<std::string, std::string>> logFilePaths(const Poco::Util::AbstractConfiguration& config)
{
    std::vector<std::pair<std::string, std::string>> paths;
    Poco::Util::AbstractConfiguration::Keys names;
    config.keys("logging.channels", names);
    for (const auto& name : names)
        addFileChannel(config, "logging.channels." + name, name, paths);
    // A logger may also define its channel in place instead of naming one.
    config.keys("logging.loggers", names);
    // A logger that only names its channel has no ".channel.class", so its class reads empty and
    // it is skipped.
    for (const auto& name : names)
        addFileChannel(config, "logging.loggers." + name + ".channel", "logger " + name, paths);
    return paths;
}

// Stops at the first path that cannot be opened; earlier missing files have already been created
// by then.
void checkLogFiles(const Poco::Util::AbstractConfiguration& config, const std::string& source)
{
    for (const auto& entry : logFilePaths(config))
    {
        // O_CREAT makes a missing file, so an absent but creatable log file passes; the mode 0666
        // is narrowed by the process umask.
        const int fd = ::open(entry.second.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0)
        {
            const int error = errno;
            // A relative path is shown resolved against the current directory, so the operator
            // sees where the file was looked for.
            const std::string shown = Poco::Path(entry.second).absolute().toString();
            throw ConfigurationException(Poco::format("Cannot open log file %s (channel %s in %s): %s", shown,
                                                      entry.first, source, Poco::Error::getMessage(error)));
        }
        ::close(fd);
    }
}
