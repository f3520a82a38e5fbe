/*
 * Writes ZIP archives in memory as bytes, for tests that need hand-made entries. Entry describes
 * one member plus optional overrides, and file and symlink build entries with a Unix mode.
 * Writer::bytes writes each entry's local header and data, collects a matching central-directory
 * record that points back at it, and then appends the end record that locates that directory. The
 * overrides let the declared CRC, sizes, method, flags and local name differ from the real data.
 */
#pragma once

// Writes ZIP archives byte by byte, so that tests can make every kind of
// entry an archive can hold: any name, any file type, any declared size.

#include <Poco/Checksum.h>
#include <Poco/DeflatingStream.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace zip_test
{

struct Entry
{
    std::string name;
    std::string data;
    bool deflate = false;
    // A nonzero mode goes into the high 16 bits of the external attributes and marks the host as
    // Unix in "version made by".
    unsigned unixMode = 0100644; // 0: made on a non-Unix host, no type
    // Declared sizes and CRC; the true ones when left at -1.
    int64_t declaredSize = -1;
    int64_t declaredCrc = -1;
    uint16_t flags = 0;
    uint16_t method = 0xFFFF; // 0xFFFF: stored or deflated as chosen
    // Local header name, when it should differ from the directory's.
    std::string localName;
};

inline Entry file(const std::string& name, const std::string& data, unsigned mode = 0100644)
{
    Entry entry;
    entry.name = name;
    entry.data = data;
    entry.unixMode = mode;
    return entry;
}

inline Entry symlink(const std::string& name, const std::string& target)
{
    // 0120777 is the symlink file type with all permission bits set; the entry's data is the link
    // target.
    return file(name, target, 0120777);
}

class Writer
{
public:
    explicit Writer(std::vector<Entry> entries) : m_entries(std::move(entries)) {}

    std::string bytes() const
    {
        std::string out, directory;
        for (const Entry& entry : m_entries)
        {
            Poco::Checksum crc(Poco::Checksum::TYPE_CRC32);
            crc.update(entry.data.data(), static_cast<unsigned>(entry.data.size()));
            // The CRC is always computed over the uncompressed data, while the stored bytes are
            // the deflated form when deflate is set.
            const std::string stored = entry.deflate ? deflated(entry.data) : entry.data;
            // An explicit method changes only the header field, so a test can pair deflated bytes
            // with a method of 0 or any other code.
            const uint16_t method = entry.method != 0xFFFF ? entry.method : (entry.deflate ? 8 : 0);
            const uint32_t crcValue = entry.declaredCrc >= 0 ? static_cast<uint32_t>(entry.declaredCrc) : crc.checksum();
            // A declared size replaces only the uncompressed size. The compressed size written by
            // common is always the real length of the stored bytes.
            const uint32_t size = entry.declaredSize >= 0 ? static_cast<uint32_t>(entry.declaredSize)
                                                          : static_cast<uint32_t>(entry.data.size());
            // The local header's offset is taken before it is written; the central record stores
            // it so a reader can find the entry.
            const uint32_t offset = static_cast<uint32_t>(out.size());
            const std::string& localName = entry.localName.empty() ? entry.name : entry.localName;

            // Fields both records share: flags to the extra field's length.
            const auto common = [&](std::string& record, const std::string& name) {
                put16(record, entry.flags);
                put16(record, method);
                put16(record, 0);    // time
                put16(record, 0x21); // date
                put32(record, crcValue);
                put32(record, static_cast<uint32_t>(stored.size()));
                put32(record, size);
                put16(record, static_cast<uint16_t>(name.size()));
                // Extra field length, always 0; the local record ends here.
                put16(record, 0);
            };
            put32(out, 0x04034b50);
            put16(out, 20);
            common(out, localName);
            out += localName;
            out += stored;

            put32(directory, 0x02014b50);
            // High byte 3 marks a Unix host, and 0 marks one without Unix modes; the low byte is
            // version 2.0.
            put16(directory, entry.unixMode ? (3 << 8) | 20 : 20);
            put16(directory, 20);
            common(directory, entry.name);
            // Comment length, disk number and internal attributes, all 0.
            put16(directory, 0);
            put16(directory, 0);
            put16(directory, 0);
            put32(directory, entry.unixMode << 16);
            put32(directory, offset);
            directory += entry.name;
        }
        // The end record gives disk numbers 0 and 0, the entry count twice (this disk and total),
        // the directory's size and offset, and an empty comment.
        const uint32_t directoryOffset = static_cast<uint32_t>(out.size());
        out += directory;
        put32(out, 0x06054b50);
        put16(out, 0);
        put16(out, 0);
        put16(out, static_cast<uint16_t>(m_entries.size()));
        put16(out, static_cast<uint16_t>(m_entries.size()));
        put32(out, static_cast<uint32_t>(directory.size()));
        put32(out, directoryOffset);
        put16(out, 0);
        return out;
    }

    static std::string deflated(const std::string& data)
    {
        std::ostringstream out;
        {
            // A window of -15 produces raw deflate with no zlib header or trailer, as ZIP method 8
            // expects; 6 is the compression level.
            Poco::DeflatingOutputStream deflater(out, -15, 6);
            deflater.write(data.data(), static_cast<std::streamsize>(data.size()));
            // Closing flushes the final block into out; the inner scope destroys the deflater
            // before the string is read.
            deflater.close();
        }
        return out.str();
    }

private:
    // All ZIP fields are little-endian, so the low byte is written first.
    static void put16(std::string& out, uint32_t value)
    {
        out += static_cast<char>(value & 0xFF);
        out += static_cast<char>((value >> 8) & 0xFF);
    }
    static void put32(std::string& out, uint32_t value)
    {
        put16(out, value & 0xFFFF);
        put16(out, value >> 16);
    }

    std::vector<Entry> m_entries;
};

} // namespace zip_test
