#pragma once

#include "update/ArchiveEntryPolicy.h"

#include <Poco/BasicEvent.h>
#include <Poco/Path.h>

#include <istream>
#include <string>

// Extracts the entries an ArchiveEntryPolicy places from an open ZIP archive
// into one directory, each file under its target name. Every entry is
// checked before the first byte is written: one refused entry, or two
// entries with the same target, and nothing is extracted. Extraction stops
// at the first entry that does not unpack to its declared size and CRC.
class ArchiveUnpacker
{
public:
    struct Extracted
    {
        std::string entryName;
        std::string target;
        Poco::Path file; // where it was extracted
    };
    struct Failed
    {
        std::string entryName; // empty when the archive as a whole failed
        std::string reason;
    };

    // Called once per extracted file, then once per failed entry.
    Poco::BasicEvent<const Extracted> extracted;
    Poco::BasicEvent<const Failed> failed;

    // The stream must stay open and unchanged while unpack runs; it is read
    // from any position.
    ArchiveUnpacker(std::istream& archive, const ArchiveEntryPolicy& policy, const Poco::Path& directory);

    // True when every entry was placed or skipped. The directory must exist.
    bool unpack();

private:
    void extract(const ZipDirectory::Entry& entry, const Poco::Path& file);
    void notifyFailed(const std::string& entryName, const std::string& reason);

    std::istream& m_archive;
    const ArchiveEntryPolicy& m_policy;
    Poco::Path m_directory;
    bool m_failed = false;
};
