/*
 * Verifies a downloaded update archive against its detached RSA signature and then extracts and
 * installs it beside the program. One lazily opened archive stream is shared by authenticate and
 * unpack, so verification is meant to come first and unpack second; unpack closes and deletes the
 * archive file. During unpacking the ArchiveUnpacker events fill m_extracted and set m_unzipError.
 * requireProgram and moveExtractedFiles then run only while that flag stays clear. Every failure
 * ends up in the flag, and the outcome is derived from it.
 */
#include "update/UpdateInstaller.h"

#include "app/KavroServer.h"

#include <Poco/Crypto/RSADigestEngine.h>
#include <Poco/Delegate.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Format.h>
#include <Poco/StreamCopier.h>

#include <algorithm>

namespace
{
const std::size_t kReadBufferSize = 8192;

// Swallows every Poco exception and does nothing for a missing path, for cleanup that must not
// stop the caller.
void removeQuietly(const Poco::Path& path, bool recursive = false)
{
    try
    {
        Poco::File file(path);
        if (file.exists())
            file.remove(recursive);
    }
    catch (const Poco::Exception&)
    {
    }
}
} // namespace

UpdateInstaller::UpdateInstaller(KavroErrorsContainer& errors, const Poco::Path& archive, const Poco::Path& signature,
                                 const Poco::Path& programDirectory, ArchiveEntryPolicy policy,
                                 std::function<bool()> stopRequested)
    : m_errors(errors)
    , m_archivePath(archive)
    , m_signaturePath(signature)
    , m_programDirectory(programDirectory)
    , m_policy(std::move(policy))
    , m_stopRequested(std::move(stopRequested))
{
    // Treats the whole path as a directory, so pushDirectory below appends "tmp" under it:
    // "/opt/kavro" becomes "/opt/kavro/tmp/".
    m_programDirectory.makeDirectory();
    m_unpackDir = m_programDirectory;
    m_unpackDir.pushDirectory("tmp");
}

std::istream& UpdateInstaller::archive()
{
    // Opened once and reused; clear() drops the end-of-file state left by an earlier full read,
    // without which seekg(0) would fail.
    if (!m_archive)
        m_archive = std::make_unique<Poco::FileInputStream>(m_archivePath.toString(), std::ios::in | std::ios::binary);
    m_archive->clear();
    m_archive->seekg(0);
    return *m_archive;
}

bool UpdateInstaller::authenticate(const Poco::SharedPtr<Poco::Crypto::RSAKey>& key, const std::string& digestName)
{
    if (!key)
    {
        m_errors.notifyError("Server Updater: Cannot extract public key");
        return false;
    }
    try
    {
        Poco::Crypto::RSADigestEngine engine(*key, digestName);
        std::istream* in = nullptr;
        // Opening failures are reported as their own message; other exceptions fall to the outer
        // handlers.
        try
        {
            in = &archive();
        }
        catch (const Poco::FileException&)
        {
            m_errors.notifyError("Server Updater: Cannot open binary for verify");
            return false;
        }
        std::vector<char> buffer(kReadBufferSize);
        // Reads until end of file; the last, shorter chunk is still hashed through gcount().
        while (*in)
        {
            in->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            if (in->gcount() > 0)
                engine.update(buffer.data(), static_cast<unsigned>(in->gcount()));
        }
        // bad() separates a read error from the normal end of file, which only sets eofbit and
        // failbit.
        if (in->bad())
            throw Poco::ReadFileException("archive", m_archivePath.toString());

        std::string signature;
        try
        {
            Poco::FileInputStream file(m_signaturePath.toString(), std::ios::in | std::ios::binary);
            Poco::StreamCopier::copyToString(file, signature, kReadBufferSize);
        }
        catch (const Poco::FileException&)
        {
            m_errors.notifyError("Server Updater: Cannot open signature for verify");
            return false;
        }
        // The signature file's raw bytes are the digest to check; a mismatch returns false without
        // reporting an error.
        return engine.verify(Poco::DigestEngine::Digest(signature.begin(), signature.end()));
    }
    catch (const Poco::Exception& e)
    {
        m_errors.notifyError(Poco::format("Server Updater: Cannot authenticate binary, error: %s", e.displayText()));
    }
    catch (...)
    {
        m_errors.notifyError("Server Updater: Cannot authenticate binary");
    }
    return false;
}

void UpdateInstaller::removeSignature()
{
    removeQuietly(m_signaturePath);
}

UpdateInstaller::UnpackOutcome UpdateInstaller::unpack()
{
    try
    {
        // Any leftovers from an earlier run are wiped, so only this archive's entries can be moved
        // in.
        Poco::File directory(m_unpackDir);
        if (directory.exists())
            directory.remove(true);
        directory.createDirectories();
    }
    catch (const Poco::Exception&)
    {
        poco_warning(logger(), "Server Updater: Cannot prepare temporary directory to unpack updates.");
        return NOT_STARTED;
    }

    // Resets the per-run state the event handlers fill.
    m_unzipError = false;
    m_extracted.clear();
    {
        // The inner scope destroys the unpacker, and with it its delegates, before the stream it
        // reads is closed.
        ArchiveUnpacker unpacker(archive(), m_policy, m_unpackDir);
        unpacker.extracted += Poco::delegate(this, &UpdateInstaller::onUnzipOkFinishEvent);
        unpacker.failed += Poco::delegate(this, &UpdateInstaller::onUnzipErrorFinishEvent);
        unpacker.unpack();
    }
    // The archive is closed and deleted whatever the extraction gave.
    m_archive.reset();
    removeQuietly(m_archivePath);

    // Checked after extraction and before any move, so a stop leaves the program directory
    // untouched even if extraction failed.
    if (m_stopRequested && m_stopRequested())
    {
        removeUnpackDirectory();
        return STOPPED;
    }
    // Each step runs only while no error was recorded; a failed move also sets the flag and yields
    // UNPACK_FAILED.
    if (!m_unzipError)
        requireProgram();
    if (!m_unzipError)
        moveExtractedFiles();

    UnpackOutcome outcome = UNPACKED;
    if (!m_unzipError)
    {
        poco_debug(logger(), "Server Updater: Unzip Done.");
    }
    else
    {
        m_errors.notifyError("Server Updater: Unzip Failed.");
        outcome = UNPACK_FAILED;
    }
    // The temporary directory is removed after success and failure alike.
    removeUnpackDirectory();
    return outcome;
}

void UpdateInstaller::requireProgram()
{
    std::vector<std::string> targets;
    for (const ArchiveUnpacker::Extracted& entry : m_extracted)
        targets.push_back(entry.target);
    if (m_policy.carriesProgram(targets))
        return;
    // An empty entry name marks a refusal of the whole archive, which onUnzipErrorFinishEvent logs
    // differently.
    const ArchiveUnpacker::Failed failure{"", "the archive holds no file '" + m_policy.programName() +
                                                  "' at its top level"};
    onUnzipErrorFinishEvent(this, failure);
}

bool UpdateInstaller::moveExtractedFiles()
{
    // The new program last: once it is there, everything it came with is.
    std::stable_partition(m_extracted.begin(), m_extracted.end(), [this](const ArchiveUnpacker::Extracted& entry) {
        // Entries named like the new program go to the end, others keep their order: [new, a, b]
        // becomes [a, b, new].
        return entry.target != m_policy.newProgramName();
    });
    for (const ArchiveUnpacker::Extracted& entry : m_extracted)
    {
        try
        {
            // Moves the extracted file into the program directory under its target name.
            Poco::File(entry.file).renameTo(Poco::Path(m_programDirectory, entry.target).toString());
        }
        catch (const Poco::Exception& e)
        {
            // Stops at the first failure; entries already moved stay, and the new program, being
            // last, is not among them.
            ArchiveUnpacker::Failed failure{entry.entryName, e.displayText()};
            onUnzipErrorFinishEvent(this, failure);
            return false;
        }
    }
    return true;
}

void UpdateInstaller::removeUnpackDirectory()
{
    removeQuietly(m_unpackDir, true);
}

void UpdateInstaller::onUnzipOkFinishEvent(const void*, const ArchiveUnpacker::Extracted& entry)
{
    poco_debug_f1(logger(), "uncompressed %s", entry.entryName);
    m_extracted.push_back(entry);
}

void UpdateInstaller::onUnzipErrorFinishEvent(const void*, const ArchiveUnpacker::Failed& entry)
{
    // Any single failed entry fails the whole unpacking.
    m_unzipError = true;
    poco_debug_f1(logger(), "Server Updater: Cannot to decompress the file '%s'.", entry.entryName);
    if (entry.entryName.empty())
        poco_warning_f1(logger(), "Server Updater: archive refused: %s", entry.reason);
    else
        poco_warning_f2(logger(), "Server Updater: archive entry '%s': %s", entry.entryName, entry.reason);
}
