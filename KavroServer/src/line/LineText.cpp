/*
 * String helpers for the line protocol: a prefix test, hiding the ADMIN password word, and
 * preparing input lines for the logs.
 */
#include "line/LineText.h"

#include <cstdio>

bool starts_with(const std::string& text, const std::string& prefix)
{
    return prefix.size() <= text.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::string maskSecrets(const std::string& line)
{
    static const std::string ADMIN_PREFIX = "ADMIN ";
    if (!starts_with(line, ADMIN_PREFIX))
        return line;
    const std::string::size_type start = ADMIN_PREFIX.size();
    // Only the first word after the prefix is replaced. For example, "ADMIN pw STATS" becomes
    // "ADMIN *** STATS", and "ADMIN pw", which has no later blank, becomes "ADMIN ***".
    const std::string::size_type end = line.find(' ', start);
    std::string masked = line.substr(0, start) + "***";
    if (end != std::string::npos)
        masked += line.substr(end);
    return masked;
}

std::string loggableInput(const std::string& line)
{
    return escapeForLog(maskSecrets(line));
}
