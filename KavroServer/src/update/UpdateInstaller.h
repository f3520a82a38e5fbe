#pragma once

#include "app/KavroErrorsContainer.h"
#include "update/ArchiveEntryPolicy.h"
#include "update/ArchiveUnpacker.h"

#include <Poco/Crypto/RSAKey.h>
#include <Poco/FileStream.h>
#include <Poco/Path.h>
#include <Poco/SharedPtr.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// Checks a downloaded update archive against its detached signature and
// unpacks it beside the program. The archive file is opened once and kept
// open: the bytes that were verified are the bytes that are unpacked, even
// if the file's name is given to other bytes meanwhile.
//
// Entries are extracted into the directory "tmp" beside the program and
// moved into the program's directory only when every entry was extracted
// and one of them is the new program; the new program file is moved last,
// under its ".new" name. An archive without the program is a failed
// unpacking: it moves nothing, so no update is handed over that the manager
// would not find.
class UpdateInstaller
{
public:
    enum UnpackOutcome
    {
        UNPACKED,
        UNPACK_FAILED,
        NOT_STARTED, // the temporary directory could not be prepared
        STOPPED      // a stop was requested; nothing was moved
    };

    // Failures are reported through errors.notifyError; stopRequested is
    // polled before anything is moved.
    UpdateInstaller(KavroErrorsContainer& errors, const Poco::Path& archive, const Poco::Path& signature,
                    const Poco::Path& programDirectory, ArchiveEntryPolicy policy,
                    std::function<bool()> stopRequested);

    // Whether the signature file holds a valid RSA signature by key over the
    // digest ("SHA256" or "SHA1") of the archive.
    bool authenticate(const Poco::SharedPtr<Poco::Crypto::RSAKey>& key, const std::string& digestName);
    // Removes the signature file; the archive file stays.
    void removeSignature();

    UnpackOutcome unpack();
    const Poco::Path& unpackDirectory() const { return m_unpackDir; }

    void onUnzipOkFinishEvent(const void* sender, const ArchiveUnpacker::Extracted& entry);
    void onUnzipErrorFinishEvent(const void* sender, const ArchiveUnpacker::Failed& entry);

private:
    // The open archive, rewound; opened on first use.
    std::istream& archive();
    // Reports a failed unpacking when no extracted entry is the new program.
    void requireProgram();
    bool moveExtractedFiles();
    void removeUnpackDirectory();

    KavroErrorsContainer& m_errors;
    Poco::Path m_archivePath;
    Poco::Path m_signaturePath;
    Poco::Path m_programDirectory;
    Poco::Path m_unpackDir;
    ArchiveEntryPolicy m_policy;
    std::function<bool()> m_stopRequested;
    std::unique_ptr<Poco::FileInputStream> m_archive;
    std::vector<ArchiveUnpacker::Extracted> m_extracted;
    bool m_unzipError = false;
};
