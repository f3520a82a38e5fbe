/*
 * Parses a ZIP archive's end record and central directory straight from a seekable stream with
 * little-endian field readers. read() finds the end record by scanning the tail backwards, rejects
 * multi-disk and ZIP64 archives, and walks the directory records into Entry values, checking that
 * each one fits. dataOffset() is meant to be called afterwards for each entry: it reads that
 * entry's local header and returns where the entry's data starts.
 */
#include "update/ZipDirectory.h"

#include <Poco/Exception.h>

#include <algorithm>
#include <sys/stat.h>

namespace ZipDirectory
{
namespace
{
// The record signatures of the ZIP format: end of central directory, central directory file
// header, local file header.
const uint32_t kEndRecordSignature = 0x06054b50;
const uint32_t kDirectoryRecordSignature = 0x02014b50;
const uint32_t kLocalHeaderSignature = 0x04034b50;
// Sizes of the fixed parts of these records, before their variable name, extra and comment fields.
const std::size_t kEndRecordSize = 22;
const std::size_t kDirectoryRecordSize = 46;
const std::size_t kLocalHeaderSize = 30;
// The archive comment's length is a 16-bit field, so the end record starts within the last 22 +
// 65535 bytes.
const std::size_t kMaxCommentSize = 0xFFFF;
// Host system code, stored in the high byte of the "made by" field.
const unsigned kHostUnix = 3;

uint16_t le16(const unsigned char* p)
{
    // Little-endian: bytes 0x34, 0x12 give 0x1234.
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t le32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void readAt(std::istream& in, uint64_t offset, std::size_t size, std::string& bytes)
{
    bytes.assign(size, '\0');
    // Clears any earlier end-of-file state so the seek can succeed; a short read throws, so
    // callers never see partial bytes.
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(&bytes[0], static_cast<std::streamsize>(size));
    if (!in || static_cast<std::size_t>(in.gcount()) != size)
        throw Poco::DataFormatException("ZIP archive is truncated");
}

const unsigned char* bytesOf(const std::string& text, std::size_t at = 0)
{
    return reinterpret_cast<const unsigned char*>(text.data()) + at;
}

uint64_t streamSize(std::istream& in)
{
    in.clear();
    // The size is taken by seeking to the end; a stream that cannot report its position is
    // refused.
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    if (end < 0)
        throw Poco::DataFormatException("ZIP archive cannot be measured");
    return static_cast<uint64_t>(end);
}

// Offset of the end record: the last signature whose comment ends exactly at
// the end of the archive.
uint64_t findEndRecord(std::istream& in, uint64_t size)
{
    if (size < kEndRecordSize)
        throw Poco::DataFormatException("ZIP archive is too short");
    // A 100-byte archive is read whole; a 1 MB archive gives only its last 65557 bytes.
    const uint64_t tail = std::min<uint64_t>(size, kEndRecordSize + kMaxCommentSize);
    std::string bytes;
    readAt(in, size - tail, static_cast<std::size_t>(tail), bytes);
    // Starts at the last position an end record fits and steps down to 0, so the match nearest the
    // end wins; the comment length at offset 20 must reach exactly the end of the bytes read.
    for (std::size_t at = bytes.size() - kEndRecordSize + 1; at-- > 0;)
    {
        if (le32(bytesOf(bytes, at)) == kEndRecordSignature &&
            at + kEndRecordSize + le16(bytesOf(bytes, at + 20)) == bytes.size())
            return size - tail + at;
    }
    throw Poco::DataFormatException("ZIP archive has no end record");
}
} // namespace

unsigned Entry::unixFileType() const
{
    // On Unix hosts the high 16 bits of the external attributes hold st_mode: 0x81ED0000 gives
    // mode 0100755, so the type is S_IFREG and the permissions 0755.
    return (madeBy >> 8) == kHostUnix ? (externalAttributes >> 16) & S_IFMT : 0;
}

unsigned Entry::unixPermissions() const
{
    return (madeBy >> 8) == kHostUnix ? (externalAttributes >> 16) & 07777 : 0;
}

bool Entry::isDirectory() const
{
    // A trailing slash or a Unix directory type marks a directory; either suffices.
    return (!name.empty() && name.back() == '/') || unixFileType() == S_IFDIR;
}

std::vector<Entry> read(std::istream& archive)
{
    const uint64_t size = streamSize(archive);
    const uint64_t endAt = findEndRecord(archive, size);
    std::string end;
    readAt(archive, endAt, kEndRecordSize, end);
    const unsigned char* e = bytesOf(end);
    // Field offsets within the end record: disk numbers at 4 and 6, entry counts at 8 and 10,
    // directory size and offset at 12 and 16.
    const uint16_t disk = le16(e + 4), directoryDisk = le16(e + 6);
    const uint16_t entriesOnDisk = le16(e + 8), entries = le16(e + 10);
    const uint32_t directorySize = le32(e + 12), directoryOffset = le32(e + 16);
    // All-ones values are the ZIP64 markers, meaning the real values lie in records this reader
    // does not parse.
    if (entries == 0xFFFF || directorySize == 0xFFFFFFFF || directoryOffset == 0xFFFFFFFF)
        throw Poco::DataFormatException("ZIP64 archives are not supported");
    if (disk != 0 || directoryDisk != 0 || entriesOnDisk != entries)
        throw Poco::DataFormatException("ZIP archives on several disks are not supported");
    // Summed in 64 bits so that a large offset plus size cannot wrap around and pass the check.
    if (static_cast<uint64_t>(directoryOffset) + directorySize > endAt)
        throw Poco::DataFormatException("ZIP directory lies outside the archive");

    std::string directory;
    readAt(archive, directoryOffset, directorySize, directory);
    std::vector<Entry> result;
    std::size_t at = 0;
    for (unsigned i = 0; i < entries; ++i)
    {
        // Each record's fixed part must fit and carry its signature before any of its fields is
        // read.
        if (at + kDirectoryRecordSize > directory.size() || le32(bytesOf(directory, at)) != kDirectoryRecordSignature)
            throw Poco::DataFormatException("ZIP directory record is damaged");
        const unsigned char* r = bytesOf(directory, at);
        Entry entry;
        entry.madeBy = le16(r + 4);
        entry.flags = le16(r + 8);
        entry.method = le16(r + 10);
        entry.crc = le32(r + 16);
        entry.compressedSize = le32(r + 20);
        entry.uncompressedSize = le32(r + 24);
        const std::size_t nameLength = le16(r + 28), extraLength = le16(r + 30), commentLength = le16(r + 32);
        entry.externalAttributes = le32(r + 38);
        entry.localHeaderOffset = le32(r + 42);
        // The next record begins after this one's variable fields.
        const std::size_t recordSize = kDirectoryRecordSize + nameLength + extraLength + commentLength;
        if (at + recordSize > directory.size())
            throw Poco::DataFormatException("ZIP directory record is damaged");
        if (entry.compressedSize == 0xFFFFFFFF || entry.uncompressedSize == 0xFFFFFFFF ||
            entry.localHeaderOffset == 0xFFFFFFFF)
            throw Poco::DataFormatException("ZIP64 archives are not supported");
        entry.name = directory.substr(at + kDirectoryRecordSize, nameLength);
        // With the directory's sizes, the header and data must end before the directory begins;
        // dataOffset checks again with the local header's own lengths.
        if (entry.localHeaderOffset + kLocalHeaderSize + entry.compressedSize > directoryOffset)
            throw Poco::DataFormatException("ZIP entry lies outside the archive", entry.name);
        result.push_back(entry);
        at += recordSize;
    }
    return result;
}

uint64_t dataOffset(std::istream& archive, const Entry& entry)
{
    std::string header;
    readAt(archive, entry.localHeaderOffset, kLocalHeaderSize, header);
    const unsigned char* h = bytesOf(header);
    if (le32(h) != kLocalHeaderSignature)
        throw Poco::DataFormatException("ZIP entry has no local header", entry.name);
    // Name and extra-field lengths sit at offsets 26 and 28 of the local header.
    const std::size_t nameLength = le16(h + 26), extraLength = le16(h + 28);
    std::string name;
    readAt(archive, entry.localHeaderOffset + kLocalHeaderSize, nameLength, name);
    // The names must match byte for byte.
    if (name != entry.name)
        throw Poco::DataFormatException("ZIP entry's local header names another file", entry.name);
    // The local header's own lengths decide where the data starts; they may
    // disagree with the directory's, so the data is checked to fit again.
    const uint64_t start = entry.localHeaderOffset + kLocalHeaderSize + nameLength + extraLength;
    if (start + entry.compressedSize > streamSize(archive))
        throw Poco::DataFormatException("ZIP entry lies outside the archive", entry.name);
    return start;
}
} // namespace ZipDirectory
