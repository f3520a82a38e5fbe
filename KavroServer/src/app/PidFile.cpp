/*
 * Writes this process's ID to a file and, on release or destruction, removes that file only when
 * it still holds the same ID.
 */
#include "app/PidFile.h"

#include <Poco/Exception.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <unistd.h>

PidFile::~PidFile()
{
    release();
}

void PidFile::write(const std::string& path)
{
    std::ofstream out(path.c_str(), std::ios::trunc);
    if (out.good())
        out << getpid() << std::endl;
    if (!out.good())
        throw Poco::CreateFileException("Cannot write PID to file", path);
    // The path is kept only after a good write, so a failed write leaves nothing for release to
    // remove.
    m_path = path;
}

void PidFile::release()
{
    if (m_path.empty())
        return;
    std::ifstream in(m_path.c_str());
    long pid = 0;
    // An unreadable file or a different ID leaves the file in place; the path is forgotten either
    // way, so a second release does nothing.
    if (in >> pid && pid == static_cast<long>(getpid()))
        std::remove(m_path.c_str());
    m_path.clear();
}
