#pragma once

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/Util/AbstractConfiguration.h>

#include <string>
#include <vector>

// A configuration mistake that stops the start (exit code 78); the message
// names the file, key or path and the reason.
POCO_DECLARE_EXCEPTION(, ConfigurationException, Poco::Exception)

// Loads one candidate configuration file in the format its extension names
// (".properties", ".ini", ".xml"). Returns null when nothing exists at path;
// throws ConfigurationException when something is there but does not load
// (a directory, unreadable, malformed).
Poco::AutoPtr<Poco::Util::AbstractConfiguration> loadConfigurationFile(const std::string& path);

// Warnings for the keys of a loaded file that no part of the server reads:
// a misspelt "KavroServer." key, a line without "=", a section of its own.
// The framework's "logging." and "application." keys are not judged here.
std::vector<std::string> unknownKeyWarnings(const Poco::Util::AbstractConfiguration& file, const std::string& source);

// The "KavroServer." keys the two checks know, in table order.
std::vector<std::string> knownConfigurationKeys();

// One message per known boolean or numeric "KavroServer." key whose value
// the server could not read as such; empty when every value reads.
std::vector<std::string> valueTypeErrors(const Poco::Util::AbstractConfiguration& config);

// The paths of the file channels that a logging configuration defines, as
// (channel name, path) pairs, in key order.
std::vector<std::pair<std::string, std::string>> logFilePaths(const Poco::Util::AbstractConfiguration& config);

// Opens every log file of the configuration for appending, creating it when
// missing; throws ConfigurationException naming the first file that cannot
// be opened and the reason.
void checkLogFiles(const Poco::Util::AbstractConfiguration& config, const std::string& source);
