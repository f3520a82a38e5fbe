/*
 * Works out the paths of the program file and its ".new" and ".previous" siblings, then swaps them
 * under one mutex. init must run before any other call, because it fixes the base name that every
 * path and file name is built from. applyNew and revertPrevious change the files and keep
 * m_updateApplied in step, so the flag only says whether this object applied an update that it has
 * not reverted since.
 */
#include "update/BinaryManager.h"

#include "app/KavroServer.h"
#include "update/TestSeam.h"

#include <Poco/Bugcheck.h>
#include <Poco/Exception.h>
#include <Poco/String.h>

#include <cerrno>
#include <cstdio>

void BinaryManager::init()
{
    m_serverBasename = config().getString("application.name");
    poco_assert(!m_serverBasename.empty());
    // A program started under its ".previous" name still gets the plain base name:
    // "kavro.previous" becomes "kavro", which gives "kavro", "kavro.new" and "kavro.previous". The
    // size check keeps a name that is exactly ".previous" from becoming empty.
    const std::string previous = getPreviousBinaryPostfix();
    if (Poco::endsWith(m_serverBasename, previous) && m_serverBasename.size() > previous.size())
        m_serverBasename.resize(m_serverBasename.size() - previous.size());

    const Poco::Path dir(config().getString("application.dir"));
    m_running = Poco::Path(dir, m_serverBasename);
    m_new = Poco::Path(dir, m_serverBasename + getNewBinaryPostfix());
    m_previous = Poco::Path(dir, m_serverBasename + getPreviousBinaryPostfix());
}

bool BinaryManager::applyNew()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    try
    {
        if (!m_running.exists())
            throw Poco::FileNotFoundException(m_running.path().toString());
        if (!m_new.exists())
            throw Poco::FileNotFoundException(m_new.path().toString());
        // A ".previous" that is already missing (ENOENT) is not an error. Any other failure to
        // remove it stops the update before the program file is touched.
        TestSeam::pause("apply-new-1");
        // The older ".previous" goes first: a link needs a free name.
        if (std::remove(m_previous.path().toString().c_str()) != 0 && errno != ENOENT)
            throw Poco::FileException("cannot remove", m_previous.path().toString());
        TestSeam::pause("apply-new-2");
        m_running.linkTo(m_previous);
        TestSeam::pause("apply-new-3");
        m_new.moveTo(m_running);
        TestSeam::pause("apply-new-4");
        // The flag is set only after both the link and the rename have succeeded. On any exception
        // the flag keeps its old value, and the call logs and returns false.
        m_updateApplied = true;
        return true;
    }
    catch (const Poco::Exception& exc)
    {
        poco_error_f1(logger(), "Binary Manager: Cannot rename binary, error: %s", exc.displayText());
    }
    catch (...)
    {
        poco_error(logger(), "Binary Manager: Cannot rename binary");
    }
    return false;
}

bool BinaryManager::revertPrevious()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    try
    {
        if (!m_previous.exists())
            throw Poco::FileNotFoundException(m_previous.path().toString());
        m_previous.moveTo(m_running);
        m_updateApplied = false;
        poco_debug(logger(), "Binary Manager: reverted to previous binary");
        return true;
    }
    catch (const Poco::Exception& exc)
    {
        poco_error_f1(logger(), "Binary Manager: Cannot revert to previous binary, error: %s", exc.displayText());
    }
    catch (...)
    {
        poco_error(logger(), "Binary Manager: Cannot revert to previous binary");
    }
    return false;
}
