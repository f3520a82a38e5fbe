/*
 * Handles one program file on disk: whether it exists, its build number, and moving or linking it
 * to another ServerBinary's path. The build number is read once by running the file with
 * "--version" and then cached. Move and link carry the cached number to the target, and a move
 * clears the source's cache. Rename and link failures throw Poco::FileException carrying the
 * system message.
 */
#include "update/ServerBinary.h"

#include "app/KavroServer.h"
#include "update/ChildProcess.h"

#include <Poco/Exception.h>
#include <Poco/Error.h>
#include <Poco/File.h>
#include <Poco/String.h>

#include <cerrno>
#include <cstdio>

#include <unistd.h>

namespace
{
void throwFileError(const std::string& what, const std::string& path, int error)
{
    throw Poco::FileException(what + ": " + Poco::Error::getMessage(error), path);
}
} // namespace

ServerBinary& ServerBinary::operator=(const Poco::Path& path)
{
    m_path = path;
    return *this;
}

bool ServerBinary::exists() const
{
    return access(m_path.toString().c_str(), F_OK) == 0;
}

std::string ServerBinary::buildNumber()
{
    // Only a non-empty result is cached, so a failed read is retried on the next call.
    if (!m_buildNumber.empty())
        return m_buildNumber;
    const std::string file = m_path.toString();
    try
    {
        Poco::File(file).setExecutable(true);
        std::string output;
        if (!runForOutput(file, {"--version"}, VERSION_TIMEOUT_MS, output))
        {
            poco_error_f1(logger(), "Couldn't read build number from %s", file);
            return std::string();
        }
        // Trimming drops the trailing newline of the program's output.
        m_buildNumber = Poco::trim(output);
        poco_debug_f2(logger(), "Read version of %s as %s", file, m_buildNumber);
    }
    catch (const Poco::SystemException&)
    {
        poco_error_f1(logger(), "Couldn't read build number from %s", file);
    }
    return m_buildNumber;
}

void ServerBinary::moveTo(ServerBinary& target)
{
    const std::string from = m_path.toString();
    const std::string to = target.m_path.toString();
    Poco::File(from).setExecutable(true);
    // On one filesystem, rename replaces an existing target in a single step.
    if (std::rename(from.c_str(), to.c_str()) != 0)
        throwFileError("cannot rename to " + to, from, errno);
    target.m_buildNumber = m_buildNumber;
    m_buildNumber.clear();
}

void ServerBinary::linkTo(ServerBinary& target)
{
    const std::string from = m_path.toString();
    const std::string to = target.m_path.toString();
    if (link(from.c_str(), to.c_str()) != 0)
    {
        const int error = errno;
        // These errors mean no hard link is possible here, and the code falls back to a copy. Any
        // other error throws.
        if (error != EPERM && error != EXDEV && error != EMLINK && error != ENOTSUP)
            throwFileError("cannot link to " + to, from, error);
        // No hard links here: copy beside the target, then replace it in one step.
        const std::string scratch = target.scratchPath().toString();
        try
        {
            Poco::File(from).copyTo(scratch);
            Poco::File(scratch).setExecutable(true);
        }
        catch (const Poco::Exception&)
        {
            // A partial copy is removed before the exception is rethrown.
            std::remove(scratch.c_str());
            throw;
        }
        if (std::rename(scratch.c_str(), to.c_str()) != 0)
        {
            const int renameError = errno;
            std::remove(scratch.c_str());
            throwFileError("cannot rename to " + to, scratch, renameError);
        }
    }
    target.m_buildNumber = m_buildNumber;
}

Poco::Path ServerBinary::scratchPath() const
{
    Poco::Path scratch(m_path);
    // "/opt/k/kavroserver" gives "/opt/k/._kavroserver", which is in the same directory, so the
    // rename over the target stays on one filesystem.
    scratch.setFileName("._" + m_path.getFileName());
    return scratch;
}
