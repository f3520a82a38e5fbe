// The update archive: the entry policy over arbitrary names, the central
// directory reader over arbitrary bytes, and the unpacker into a scratch
// directory.
//
// Input: a mode byte, then
//   mode 0: an entry's kind byte (Unix or not, file type), its flags byte,
//           method byte and size byte, then its name; a name the policy
//           places must stay a plain file name in the program's directory,
//           checked here without the policy's own code;
//   mode 1: a ZIP archive; every entry the reader reports, and the data
//           offset it finds, lie inside the archive;
//   mode 2: a ZIP archive unpacked into an empty directory; nothing appears
//           outside it, and inside it only regular files reported as
//           extracted, each of its declared size.
#include "update/ArchiveEntryPolicy.h"
#include "update/ArchiveUnpacker.h"
#include "update/ZipDirectory.h"

#include <Poco/Delegate.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Path.h>
#include <Poco/TemporaryFile.h>

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{
const char* const kProgram = "KavroServer";
const uint64_t kMaxEntryBytes = 64 * 1024;

const ArchiveEntryPolicy& policy()
{
    static const ArchiveEntryPolicy made(kProgram, {"KavroServer.properties", "tmp"}, kMaxEntryBytes);
    return made;
}

// The name's path components without empty and "." ones, or nothing when
// the name is absolute or climbs with "..".
bool plainComponents(const std::string& name, std::vector<std::string>& components)
{
    if (name.empty() || name[0] == '/')
        return false;
    std::string part;
    for (std::size_t at = 0; at <= name.size(); ++at)
    {
        if (at < name.size() && name[at] != '/')
        {
            part += name[at];
            continue;
        }
        if (part == "..")
            return false;
        if (!part.empty() && part != ".")
            components.push_back(part);
        part.clear();
    }
    return true;
}

void decideName(const uint8_t* data, std::size_t size)
{
    if (size < 4)
        return;
    ZipDirectory::Entry entry;
    static const unsigned types[] = {0, S_IFREG, S_IFDIR, S_IFLNK, S_IFIFO, S_IFCHR, S_IFBLK, S_IFSOCK};
    entry.madeBy = (data[0] & 8) ? 3 << 8 : 0;
    entry.externalAttributes = (types[data[0] & 7] | 0644u) << 16;
    entry.flags = data[1];
    entry.method = data[2] % 2 ? ZipDirectory::Entry::METHOD_DEFLATED : data[2];
    entry.uncompressedSize = uint64_t{data[3]} << 10;
    entry.name.assign(reinterpret_cast<const char*>(data) + 4, size - 4);

    const ArchiveEntryPolicy::Decision decision = policy().decide(entry);
    if (decision.verdict != ArchiveEntryPolicy::PLACE)
        return;

    const std::string& target = decision.target;
    std::vector<std::string> components;
    if (!plainComponents(entry.name, components) || components.size() != 1)
        std::abort();
    if (target.empty() || target == "." || target == ".." || target.find('/') != std::string::npos ||
        target.find('\0') != std::string::npos)
        std::abort();
    for (const char c : entry.name)
    {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            std::abort();
    }
    // The running program is never overwritten, and no reserved file either.
    const std::string expected = components[0] == kProgram ? std::string(kProgram) + ".new" : components[0];
    if (target != expected || target == kProgram || target == "KavroServer.properties" || target == "tmp")
        std::abort();
    if (entry.name.back() == '/' || entry.unixFileType() == S_IFLNK || entry.unixFileType() == S_IFDIR)
        std::abort();
    if ((entry.flags & ZipDirectory::Entry::FLAG_ENCRYPTED) || entry.uncompressedSize > kMaxEntryBytes)
        std::abort();
    const Poco::Path directory("/srv/kavro/");
    if (Poco::Path(directory, target).parent().toString() != directory.toString())
        std::abort();
}

void readDirectory(const std::string& bytes)
{
    std::istringstream archive(bytes);
    std::vector<ZipDirectory::Entry> entries;
    try
    {
        entries = ZipDirectory::read(archive);
    }
    catch (const Poco::DataFormatException&)
    {
        return;
    }
    for (const ZipDirectory::Entry& entry : entries)
    {
        if (entry.localHeaderOffset + 30 + entry.compressedSize > bytes.size())
            std::abort();
        try
        {
            const uint64_t start = ZipDirectory::dataOffset(archive, entry);
            if (start < entry.localHeaderOffset + 30 + entry.name.size() || start + entry.compressedSize > bytes.size())
                std::abort();
        }
        catch (const Poco::DataFormatException&)
        {
        }
    }
}

struct Events
{
    std::map<std::string, std::string> extracted; // target -> entry name
    int failures = 0;
    void onExtracted(const void*, const ArchiveUnpacker::Extracted& done) { extracted[done.target] = done.entryName; }
    void onFailed(const void*, const ArchiveUnpacker::Failed&) { ++failures; }
};

void unpack(const std::string& bytes)
{
    static const Poco::TemporaryFile base;
    static const bool made = [] {
        Poco::File(base.path()).createDirectories();
        return true;
    }();
    (void)made;
    const Poco::Path outside(base.path() + "/");
    const Poco::Path inside(outside, Poco::Path("out/"));
    Poco::File(inside).createDirectories();

    std::istringstream archive(bytes);
    // Declared sizes by the file each entry becomes: an archive may hold a
    // file and a skipped directory of the same name.
    std::map<std::string, uint64_t> declared;
    try
    {
        for (const ZipDirectory::Entry& entry : ZipDirectory::read(archive))
        {
            const ArchiveEntryPolicy::Decision decision = policy().decide(entry);
            if (decision.verdict == ArchiveEntryPolicy::PLACE)
                declared[decision.target] = entry.uncompressedSize;
        }
    }
    catch (const Poco::DataFormatException&)
    {
    }

    Events events;
    bool ok = false;
    {
        ArchiveUnpacker unpacker(archive, policy(), inside);
        unpacker.extracted += Poco::delegate(&events, &Events::onExtracted);
        unpacker.failed += Poco::delegate(&events, &Events::onFailed);
        ok = unpacker.unpack();
    }
    if (ok != (events.failures == 0))
        std::abort();

    std::vector<std::string> names;
    Poco::File(outside).list(names);
    if (names.size() != 1 || names[0] != "out")
        std::abort();
    names.clear();
    Poco::File(inside).list(names);
    for (const std::string& name : names)
    {
        const auto reported = events.extracted.find(name);
        if (reported == events.extracted.end())
            std::abort();
        struct stat info;
        const std::string path = Poco::Path(inside, name).toString();
        if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            std::abort();
        if (static_cast<uint64_t>(info.st_size) != declared[name])
            std::abort();
    }
    if (names.size() != events.extracted.size())
        std::abort();
    Poco::File(inside).remove(true);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3)
    {
    case 0:
        decideName(data + 1, size - 1);
        break;
    case 1:
        readDirectory(rest);
        break;
    default:
        unpack(rest);
        break;
    }
    return 0;
}
