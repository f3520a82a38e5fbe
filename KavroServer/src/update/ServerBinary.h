#pragma once

#include <Poco/Path.h>

#include <string>

// One program file of the installation: its path and its build number, read
// once by running it with "--version".
class ServerBinary
{
public:
    // How long a program file may take to print its version.
    static const long VERSION_TIMEOUT_MS = 10000;

    ServerBinary& operator=(const Poco::Path& path);

    const Poco::Path& path() const { return m_path; }
    bool exists() const;

    // The trimmed "--version" output of the file (cached); empty when the file
    // could not be run or did not answer within VERSION_TIMEOUT_MS.
    std::string buildNumber();

    // Renames this file over target in one step: the target is replaced, never
    // missing. Throws Poco::FileException on failure, the target unchanged.
    void moveTo(ServerBinary& target);

    // Gives target this file's contents while this file stays: a hard link,
    // or a copy renamed over the target when the file system has no links.
    // Throws Poco::FileException on failure, the target unchanged.
    void linkTo(ServerBinary& target);

    // "._" + the file name, beside the file: the name a copy is made under
    // before it replaces the file.
    Poco::Path scratchPath() const;

private:
    Poco::Path m_path;
    std::string m_buildNumber;
};
