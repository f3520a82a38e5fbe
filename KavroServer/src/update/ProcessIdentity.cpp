/*
 * Compares the file behind /proc/<pid>/exe with each candidate by device and inode; a non-positive
 * ID, an unreadable entry or a missing candidate never matches.
 */
#include "update/ProcessIdentity.h"

#include <sys/stat.h>

bool processRunsOneOf(int pid, const std::vector<std::string>& files)
{
    if (pid <= 0)
        return false;
    struct stat exe = {};
    if (stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &exe) != 0)
        return false;
    for (const auto& file : files)
    {
        struct stat candidate = {};
        if (stat(file.c_str(), &candidate) == 0 && candidate.st_dev == exe.st_dev && candidate.st_ino == exe.st_ino)
            return true;
    }
    return false;
}
