/*
 * Unpacks an update archive in two passes. The first reads the central directory, asks the policy
 * about every entry and reports every refusal, duplicate target and oversized total through
 * failed. Any failure stops the archive before a byte is written. The second extracts each placed
 * entry, checks its unpacked size and CRC, sets its mode and reports it through extracted. The
 * first extraction failure removes that file and ends the run.
 */
#include "update/ArchiveUnpacker.h"

#include <Poco/Checksum.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Format.h>
#include <Poco/InflatingStream.h>
#include <Poco/Zip/PartialStream.h>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace
{
const std::size_t kCopyBufferSize = 8192;
// Raw deflate data, as ZIP entries hold it: no zlib header.
const int kRawDeflateWindowBits = -15;

// Permissions of an extracted file: the program (and any file the archive
// marks executable) runs, nothing is writable by others.
unsigned extractedMode(const ZipDirectory::Entry& entry, bool program)
{
    // Any execute bit in the entry's permissions (0111) makes the file 0755; otherwise it is 0644.
    const bool executable = program || (entry.unixPermissions() & 0111) != 0;
    return executable ? 0755 : 0644;
}
} // namespace

ArchiveUnpacker::ArchiveUnpacker(std::istream& archive, const ArchiveEntryPolicy& policy, const Poco::Path& directory)
    : m_archive(archive), m_policy(policy), m_directory(directory)
{
    // This puts the path in directory form, so Path(m_directory, name) resolves the name inside
    // it.
    m_directory.makeDirectory();
}

bool ArchiveUnpacker::unpack()
{
    // Reset so that each call starts without an earlier failure.
    m_failed = false;
    std::vector<ZipDirectory::Entry> entries;
    try
    {
        entries = ZipDirectory::read(m_archive);
    }
    catch (const Poco::Exception& e)
    {
        // An unreadable directory is reported with an empty entry name.
        notifyFailed("", e.displayText());
        return false;
    }

    std::vector<std::pair<ZipDirectory::Entry, std::string>> placed;
    std::map<std::string, std::string> takenBy;
    uint64_t totalBytes = 0;
    for (const ZipDirectory::Entry& entry : entries)
    {
        const ArchiveEntryPolicy::Decision decision = m_policy.decide(entry);
        if (decision.verdict == ArchiveEntryPolicy::REFUSE)
        {
            notifyFailed(entry.name, decision.reason);
            // Continuing rather than returning means every refused entry is reported, not only the
            // first.
            continue;
        }
        if (decision.verdict == ArchiveEntryPolicy::SKIP)
            continue;
        // Two spellings of one file, such as "a" and "./a", map to the same target. The second of
        // them is reported together with the first entry's name.
        const auto taken = takenBy.emplace(decision.target, entry.name);
        if (!taken.second)
        {
            notifyFailed(entry.name, "same file as entry '" + taken.first->second + "'");
            continue;
        }
        totalBytes += entry.uncompressedSize;
        placed.emplace_back(entry, decision.target);
    }
    // The total is checked only when nothing has failed yet, and it uses the same limit as a
    // single entry. With a limit of 100, two entries of 60 bytes total 120 and are refused.
    if (!m_failed && totalBytes > m_policy.maxEntryBytes())
        notifyFailed("", Poco::format("entries hold %?u bytes, more than %?u", totalBytes, m_policy.maxEntryBytes()));
    if (m_failed)
        return false;

    for (const auto& item : placed)
    {
        const ZipDirectory::Entry& entry = item.first;
        Poco::Path file(m_directory, item.second);
        try
        {
            extract(entry, file);
            if (chmod(file.toString().c_str(), extractedMode(entry, item.second == m_policy.newProgramName())) != 0)
                throw Poco::FileException("cannot set the permissions", file.toString());
        }
        catch (const Poco::Exception& e)
        {
            try
            {
                // The partial file is removed, and a failed removal is ignored so that the
                // original error is the one reported.
                Poco::File(file).remove();
            }
            catch (const Poco::Exception&)
            {
            }
            notifyFailed(entry.name, e.displayText());
            return false;
        }
        Extracted done{entry.name, item.second, file};
        extracted.notify(this, done);
    }
    return true;
}

void ArchiveUnpacker::extract(const ZipDirectory::Entry& entry, const Poco::Path& file)
{
    // clear() drops stream error flags left by earlier reads before the entry's byte range is
    // read. The partial stream ends at start plus compressedSize.
    const uint64_t start = ZipDirectory::dataOffset(m_archive, entry);
    m_archive.clear();
    Poco::Zip::PartialInputStream data(m_archive, static_cast<std::streamoff>(start),
                                       static_cast<std::streamoff>(start + entry.compressedSize), true);
    std::unique_ptr<Poco::InflatingInputStream> inflater;
    std::istream* source = &data;
    if (entry.method == ZipDirectory::Entry::METHOD_DEFLATED)
    {
        inflater = std::make_unique<Poco::InflatingInputStream>(data, kRawDeflateWindowBits);
        source = inflater.get();
    }

    Poco::FileOutputStream out(file.toString(), std::ios::out | std::ios::trunc | std::ios::binary);
    Poco::Checksum crc(Poco::Checksum::TYPE_CRC32);
    std::vector<char> buffer(kCopyBufferSize);
    uint64_t written = 0;
    // One byte more than declared is read, so that an entry that unpacks to
    // more than it declares is caught without unpacking all of it.
    while (written <= entry.uncompressedSize)
    {
        // With 10000 bytes declared and a buffer of 8192, the first read asks for 8192 and the
        // next for 10001 - 8192 = 1809. If that read fills completely, written is 10001, the loop
        // ends and the entry fails as unpacking to "more".
        const uint64_t want = std::min<uint64_t>(buffer.size(), entry.uncompressedSize + 1 - written);
        source->read(buffer.data(), static_cast<std::streamsize>(want));
        const std::streamsize got = source->gcount();
        if (got <= 0)
            break;
        crc.update(buffer.data(), static_cast<unsigned>(got));
        out.write(buffer.data(), got);
        written += static_cast<uint64_t>(got);
    }
    out.close();
    // A bad stream means the data itself could not be read, as opposed to ending early. An early
    // end shows up as a size mismatch below.
    if (source->bad())
        throw Poco::DataFormatException("entry data cannot be read");
    if (written != entry.uncompressedSize)
        throw Poco::DataFormatException(
            Poco::format("entry unpacks to %s bytes, not the %?u it declares",
                         written > entry.uncompressedSize ? std::string("more") : std::to_string(written),
                         entry.uncompressedSize));
    // The CRC covers every byte written, so it is checked only after the size matched.
    if (crc.checksum() != entry.crc)
        throw Poco::DataFormatException("CRC mismatch");
}

void ArchiveUnpacker::notifyFailed(const std::string& entryName, const std::string& reason)
{
    // The flag is set before observers are notified, so unpack() fails even if an observer throws.
    m_failed = true;
    Failed failure{entryName, reason};
    failed.notify(this, failure);
}
