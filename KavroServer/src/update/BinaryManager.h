#pragma once

#include "update/ServerBinary.h"

#include <Poco/Path.h>

#include <mutex>
#include <string>

// Knows the running program file and its ".new" and ".previous" siblings,
// applies a waiting update and puts the previous file back.
//
// The program file is never missing at any moment of an update: the running
// file is hard-linked to ".previous" before ".new" is renamed over it, and
// both steps are single calls that a crash cannot leave half-done.
class BinaryManager
{
public:
    void init();

    const Poco::Path& getBinaryPath() const { return m_running.path(); }
    const Poco::Path& getNewBinaryPath() const { return m_new.path(); }
    const Poco::Path& getPreviousBinaryPath() const { return m_previous.path(); }
    const std::string& getBinaryFileName() const { return m_serverBasename; }
    std::string getNewBinaryFileName() const { return m_serverBasename + getNewBinaryPostfix(); }
    static std::string getNewBinaryPostfix() { return ".new"; }
    static std::string getPreviousBinaryPostfix() { return ".previous"; }

    bool isNewAvailable() const { return m_new.exists(); }
    bool isUpdateApplied() const { return m_updateApplied; }
    std::string getBuildNumber() { return m_running.buildNumber(); }

    // ".new" becomes the program file and the former program file ".previous".
    bool applyNew();
    // ".previous" becomes the program file again.
    bool revertPrevious();

private:
    std::mutex m_mutex;
    std::string m_serverBasename;
    ServerBinary m_running;
    ServerBinary m_new;
    ServerBinary m_previous;
    bool m_updateApplied = false;
};
