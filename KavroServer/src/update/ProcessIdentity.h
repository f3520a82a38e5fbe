#pragma once

#include <string>
#include <vector>

// Whether the process pid runs one of the given program files: its
// executable is the same file (device and inode) as one of them, so a
// process that only reuses an old process ID never matches.
bool processRunsOneOf(int pid, const std::vector<std::string>& files);
