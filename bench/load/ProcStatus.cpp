/*
 * Reads Linux /proc text files, reopening them on every call, to get per-process status fields and
 * UDP drop counters. The status and snmp lookups return -1 when the file or field is missing.
 * Per-port drops sum to 0 when no socket matches.
 */
#include "ProcStatus.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kavro_load
{
namespace
{
// Matches "name:" with its colon, so a field whose name merely starts with name is not taken.
// "VmRSS:   1234 kB" gives 1234, because stoll skips the spaces and stops at " kB".
int64_t statusField(int pid, const std::string& name)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.compare(0, name.size() + 1, name + ":") == 0)
            return std::stoll(line.substr(name.size() + 1));
    }
    return -1;
}
} // namespace

int64_t residentKiB(int pid)
{
    return statusField(pid, "VmRSS");
}

int64_t threadCount(int pid)
{
    return statusField(pid, "Threads");
}

int64_t udpSocketDrops(uint16_t port)
{
    std::ifstream table("/proc/net/udp");
    std::string line;
    // The first line holds column names and is skipped.
    std::getline(table, line); // column names
    int64_t drops = 0;
    while (std::getline(table, line))
    {
        std::istringstream fields(line);
        std::vector<std::string> words;
        std::string word;
        while (fields >> word)
            words.push_back(word);
        // Lines with fewer than 13 fields are skipped.
        if (words.size() < 13)
            continue;
        const std::string& local = words[1]; // "0100007F:1F90"
        const std::size_t colon = local.find(':');
        if (colon == std::string::npos)
            continue;
        // The port is hex, so in "0100007F:1F90" the part 1F90 gives 8080.
        if (std::stoul(local.substr(colon + 1), nullptr, 16) == port)
            drops += std::stoll(words.back());
    }
    return drops;
}

int64_t udpReceiveBufferErrors()
{
    std::ifstream snmp("/proc/net/snmp");
    std::string names;
    std::string values;
    // snmp lists each protocol as a pair of lines, names then values, so lines are read two at a
    // time and words are paired by position.
    while (std::getline(snmp, names) && std::getline(snmp, values))
    {
        if (names.compare(0, 4, "Udp:") != 0)
            continue;
        std::istringstream nameWords(names);
        std::istringstream valueWords(values);
        std::string name;
        std::string value;
        while (nameWords >> name && valueWords >> value)
        {
            if (name == "RcvbufErrors")
                return std::stoll(value);
        }
    }
    return -1;
}
} // namespace kavro_load
