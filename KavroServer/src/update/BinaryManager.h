#pragma once

#include <Poco/Path.h>

#include <string>

// Knows the running program file and its ".new" and ".previous" siblings.
class BinaryManager
{
public:
    void init();

    const Poco::Path& getBinaryPath() const { return m_running; }
    const Poco::Path& getNewBinaryPath() const { return m_new; }
    const Poco::Path& getPreviousBinaryPath() const { return m_previous; }
    const std::string& getBinaryFileName() const { return m_serverBasename; }
    std::string getNewBinaryFileName() const { return m_serverBasename + getNewBinaryPostfix(); }
    static std::string getNewBinaryPostfix() { return ".new"; }
    static std::string getPreviousBinaryPostfix() { return ".previous"; }

private:
    std::string m_serverBasename;
    Poco::Path m_running;
    Poco::Path m_new;
    Poco::Path m_previous;
};
