#pragma once

#include <Poco/Util/AbstractConfiguration.h>

#include <cstdint>
#include <string>

// The updater's settings, read at the start of each cycle. A value that is
// missing, not a whole number or not positive gives the default: no setting
// can make the updater check without waiting or fetch without a bound.
struct UpdateSettings
{
    static const std::string INITIAL_INTERVAL_KEY; // ms before the first check
    static const std::string INTERVAL_KEY;         // ms between checks
    static const std::string CHECK_MAX_BYTES_KEY;
    static const std::string SIGNATURE_MAX_BYTES_KEY;
    static const std::string ARCHIVE_MAX_BYTES_KEY;
    static const std::string DOWNLOAD_DEADLINE_KEY; // seconds for a cycle's downloads
    static const std::string PUBLIC_KEY_FILE_KEY;   // PEM file of the update key

    static const int64_t DEFAULT_INITIAL_INTERVAL_MS = 60000;
    static const int64_t DEFAULT_INTERVAL_MS = 1800000;
    static const int64_t DEFAULT_CHECK_MAX_BYTES = 64 * 1024;
    static const int64_t DEFAULT_SIGNATURE_MAX_BYTES = 1024;
    static const int64_t DEFAULT_ARCHIVE_MAX_BYTES = 512 * 1024 * 1024;
    static const int64_t DEFAULT_DOWNLOAD_DEADLINE_SECONDS = 600;

    uint64_t checkMaxBytes = DEFAULT_CHECK_MAX_BYTES;
    uint64_t signatureMaxBytes = DEFAULT_SIGNATURE_MAX_BYTES;
    uint64_t archiveMaxBytes = DEFAULT_ARCHIVE_MAX_BYTES;
    int64_t downloadDeadlineSeconds = DEFAULT_DOWNLOAD_DEADLINE_SECONDS;

    static UpdateSettings read(const Poco::Util::AbstractConfiguration& config);

    // The positive whole number under key, or fallback; a value that is
    // present but unusable is logged as a warning.
    static int64_t positive(const Poco::Util::AbstractConfiguration& config, const std::string& key, int64_t fallback);
};
