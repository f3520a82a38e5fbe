#pragma once

#include <string>

// The file that holds this process's ID for a service manager. A process that
// starts its successor may end after the successor has written its own ID
// there: the file is removed at the end only while it still holds this
// process's ID.
class PidFile
{
public:
    PidFile() = default;
    ~PidFile();

    PidFile(const PidFile&) = delete;
    PidFile& operator=(const PidFile&) = delete;

    // Writes this process's ID to path. Throws Poco::CreateFileException when
    // the file cannot be written.
    void write(const std::string& path);

    // Removes the file when it holds this process's ID; otherwise leaves it.
    void release();

private:
    std::string m_path;
};
