/*
 * Judges one ZIP entry at a time. Its name is checked for emptiness, control characters, a leading
 * '/' and "..". Its type, encryption, method and declared size come next, and only then its depth.
 * Top-level regular files get PLACE, with the program's own name mapped to its ".new" name. Any
 * name in the reserved set is refused.
 */
#include "update/ArchiveEntryPolicy.h"

#include <Poco/Format.h>
#include <Poco/StringTokenizer.h>

#include <sys/stat.h>

#include <algorithm>
#include <vector>

namespace
{
ArchiveEntryPolicy::Decision refuse(const std::string& reason)
{
    ArchiveEntryPolicy::Decision decision;
    decision.verdict = ArchiveEntryPolicy::REFUSE;
    decision.reason = reason;
    return decision;
}

ArchiveEntryPolicy::Decision skip()
{
    ArchiveEntryPolicy::Decision decision;
    decision.verdict = ArchiveEntryPolicy::SKIP;
    return decision;
}

bool hasControlCharacter(const std::string& name)
{
    for (const char c : name)
    {
        // Bytes below 0x20 and DEL (0x7f) count as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return true;
    }
    return false;
}
} // namespace

ArchiveEntryPolicy::ArchiveEntryPolicy(std::string programName, std::set<std::string> reservedNames,
                                       uint64_t maxEntryBytes)
    : m_programName(std::move(programName)), m_reservedNames(std::move(reservedNames)), m_maxEntryBytes(maxEntryBytes)
{
    // With program "prog", the name "prog.new" becomes reserved. An entry can reach it only
    // through the mapping from "prog".
    m_reservedNames.insert(newProgramName());
}

std::string ArchiveEntryPolicy::newProgramName() const
{
    return m_programName + ".new";
}

bool ArchiveEntryPolicy::carriesProgram(const std::vector<std::string>& placedTargets) const
{
    return std::find(placedTargets.begin(), placedTargets.end(), newProgramName()) != placedTargets.end();
}

ArchiveEntryPolicy::Decision ArchiveEntryPolicy::decide(const ZipDirectory::Entry& entry) const
{
    const std::string& name = entry.name;
    if (name.empty())
        return refuse("empty name");
    if (hasControlCharacter(name))
        return refuse("control character in the name");
    if (name.front() == '/')
        return refuse("absolute path");

    // Empty and "." components are dropped, so "./a" and "a//" both reduce to {"a"}. A ".."
    // anywhere refuses the entry, even where it would stay inside the archive.
    std::vector<std::string> components;
    for (const std::string& component : Poco::StringTokenizer(name, "/"))
    {
        if (component == "..")
            return refuse("'..' in the path");
        if (!component.empty() && component != ".")
            components.push_back(component);
    }

    const unsigned type = entry.unixFileType();
    if (type == S_IFLNK)
        return refuse("symbolic link");
    if (entry.isDirectory())
        return skip();
    // A file type of 0 means the entry records no Unix type, and it is accepted as a file.
    if (type != 0 && type != S_IFREG)
        return refuse("not a regular file");
    if (entry.flags & ZipDirectory::Entry::FLAG_ENCRYPTED)
        return refuse("encrypted");
    if (entry.method != ZipDirectory::Entry::METHOD_STORED && entry.method != ZipDirectory::Entry::METHOD_DEFLATED)
        return refuse(Poco::format("compression method %hu", entry.method));
    if (entry.uncompressedSize > m_maxEntryBytes)
        return refuse(Poco::format("%?u bytes, more than %?u", entry.uncompressedSize, m_maxEntryBytes));
    // This depth test comes after the refusal checks, so an encrypted or oversized file inside a
    // folder still refuses the archive. A name that reduces to no components, such as "./", is
    // skipped.
    if (components.size() != 1)
        return skip();

    const std::string& fileName = components.front();
    if (m_reservedNames.count(fileName))
        return refuse("reserved name");
    Decision decision;
    decision.verdict = PLACE;
    // Only a name equal to the program name is renamed; any other file keeps its own name.
    decision.target = fileName == m_programName ? newProgramName() : fileName;
    return decision;
}
