#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

// The central directory of a ZIP archive, read straight from its records so
// that every entry is seen as stored: duplicate names, Unix file types and
// the sizes the archive declares. Only what update archives need is read:
// one disk, no ZIP64, stored or deflated entries.
namespace ZipDirectory
{
struct Entry
{
    std::string name;
    uint16_t madeBy = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint64_t compressedSize = 0;
    uint64_t uncompressedSize = 0;
    uint32_t externalAttributes = 0;
    uint64_t localHeaderOffset = 0;

    static constexpr uint16_t METHOD_STORED = 0;
    static constexpr uint16_t METHOD_DEFLATED = 8;
    static constexpr uint16_t FLAG_ENCRYPTED = 1;

    // The Unix file type bits (as in st_mode & S_IFMT) of an entry made on
    // a Unix host; 0 when the archive does not say.
    unsigned unixFileType() const;
    // The Unix permission bits of such an entry; 0 when the archive does not say.
    unsigned unixPermissions() const;
    bool isDirectory() const;
};

// Every entry of the archive in directory order. Throws
// Poco::DataFormatException when the stream holds no readable directory.
std::vector<Entry> read(std::istream& archive);

// Where the entry's data begins, after its local header, which must carry
// the entry's name, with the entry's data inside the archive. Throws
// Poco::DataFormatException otherwise.
uint64_t dataOffset(std::istream& archive, const Entry& entry);
} // namespace ZipDirectory
