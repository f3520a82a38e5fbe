#pragma once

#include "update/ZipDirectory.h"

#include <cstdint>
#include <set>
#include <string>
#include <vector>

// Decides what becomes of each entry of an update archive. Only regular
// files at the archive's top level are placed beside the program; the entry
// named like the program is placed under the program's ".new" name, and an
// archive makes an update only when it carries that entry. Names are
// compared after normalisation ("./a" is "a"), so no spelling of a name
// reaches a file the policy protects.
class ArchiveEntryPolicy
{
public:
    enum Verdict
    {
        PLACE,  // extracted and placed under target
        SKIP,   // directories and files inside folders: not placed
        REFUSE  // the whole archive is refused
    };

    struct Decision
    {
        Verdict verdict = REFUSE;
        std::string target; // file name in the program's directory (PLACE only)
        std::string reason; // why (REFUSE only)
    };

    // programName: the program file's name; reservedNames: names no entry
    // may take (the program's own ".new" name is reserved as well);
    // maxEntryBytes: the largest size an entry may declare or unpack to.
    ArchiveEntryPolicy(std::string programName, std::set<std::string> reservedNames, uint64_t maxEntryBytes);

    Decision decide(const ZipDirectory::Entry& entry) const;
    // Whether the files an archive placed (their targets) make an update:
    // the new program must be among them.
    bool carriesProgram(const std::vector<std::string>& placedTargets) const;

    uint64_t maxEntryBytes() const { return m_maxEntryBytes; }
    const std::string& programName() const { return m_programName; }
    std::string newProgramName() const;

private:
    std::string m_programName;
    std::set<std::string> m_reservedNames;
    uint64_t m_maxEntryBytes;
};
