// Signature check and unpacking of a downloaded update, with keys and
// signatures made at run time.
#include "tls_fixture.h"
#include "update/UpdateInstaller.h"
#include "update_test_support.h"
#include "zip_test_support.h"

#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/StreamCopier.h>
#include <Poco/TemporaryFile.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
// Checks UpdateInstaller's signature check and unpacking against archives and signatures made at
// run time in a temporary program directory. One SigningKeys set is made per suite and shared by
// every test. Each test writes a zip with writeArchive, may sign it, then builds fresh installers
// with installer() over the same archive, signature and program paths and the same errors
// container. authenticate takes a public key and a digest name, unpack places the archive's
// top-level files beside the program, and errors collects the error lines the tests compare.
class UpdateInstall : public tls_test::ServerWithLog
{
protected:
    // Made once and shared by every test of the suite; released after the last one.
    static void SetUpTestSuite() { keys = std::make_unique<update_test::SigningKeys>(); }
    static void TearDownTestSuite() { keys.reset(); }

    void SetUp() override
    {
        ServerWithLog::SetUp();
        // ok is false if making the keys failed.
        ASSERT_TRUE(keys->ok);
        root.createDirectories();
        // The program directory sits inside the temporary root, so a test can check that nothing
        // was written beside it.
        programDir = root.path() + "/install";
        Poco::File(programDir).createDirectories();
    }

    std::string archivePath() const { return programDir + "/Linux_x86_64.zip"; }
    std::string signaturePath() const { return programDir + "/signature"; }
    std::string inProgramDir(const std::string& name) const { return programDir + "/" + name; }

    // An empty path means the default archive path.
    void writeArchive(const std::vector<zip_test::Entry>& entries, const std::string& path = "")
    {
        tls_test::writeFile(path.empty() ? archivePath() : path, zip_test::Writer(entries).bytes());
    }

    // The default stop callback never asks unpack to stop.
    std::unique_ptr<UpdateInstaller> installer(std::function<bool()> stop = [] { return false; })
    {
        return std::make_unique<UpdateInstaller>(
            errors, Poco::Path(archivePath()), Poco::Path(signaturePath()), Poco::Path(programDir),
            ArchiveEntryPolicy("KavroServer", {"KavroServer.previous", "signature", "tmp", "Linux_x86_64.zip"}, 1 << 20),
            stop);
    }

    static Poco::SharedPtr<Poco::Crypto::RSAKey> key(const std::string& name = "update")
    {
        // Public key of the named key pair, "update" by default.
        return new Poco::Crypto::RSAKey(keys->publicKey(name));
    }

    bool exists(const std::string& name) const { return Poco::File(inProgramDir(name)).exists(); }

    static std::unique_ptr<update_test::SigningKeys> keys;
    Poco::TemporaryFile root;
    std::string programDir;
    KavroErrorsContainer errors;
};

// Definition of the static member shared by the suite.
std::unique_ptr<update_test::SigningKeys> UpdateInstall::keys;
} // namespace

TEST_F(UpdateInstall, SignaturesOverSha256AndSha1BothVerify)
{
    writeArchive({zip_test::file("KavroServer", "new program")});
    struct Case
    {
        const char* digest;
        bool sha256Valid;
        bool sha1Valid;
    };
    // A signature made with one digest verifies only when authenticate is given that same digest
    // name.
    for (const Case& c : {Case{"sha256", true, false}, Case{"sha1", false, true}})
    {
        SCOPED_TRACE(c.digest);
        ASSERT_TRUE(keys->sign(archivePath(), signaturePath(), c.digest));
        auto check = installer();
        EXPECT_EQ(check->authenticate(key(), "SHA256"), c.sha256Valid);
        EXPECT_EQ(check->authenticate(key(), "SHA1"), c.sha1Valid);
    }
    // A signature that fails to verify writes no error line.
    EXPECT_TRUE(errors.getErrors().empty());
}

TEST_F(UpdateInstall, SignatureThatDoesNotMatchIsRefusedQuietly)
{
    writeArchive({zip_test::file("KavroServer", "new program")});
    // Signed with the key "other" but checked with the "update" key.
    ASSERT_TRUE(keys->sign(archivePath(), signaturePath(), "sha256", "other"));
    EXPECT_FALSE(installer()->authenticate(key(), "SHA256"));

    ASSERT_TRUE(keys->sign(archivePath(), signaturePath()));
    // The archive changes after it was signed.
    writeArchive({zip_test::file("KavroServer", "changed program")});
    EXPECT_FALSE(installer()->authenticate(key(), "SHA256"));
    EXPECT_FALSE(installer()->authenticate(key(), "SHA1"));

    // An empty signature file.
    tls_test::writeFile(signaturePath(), "");
    EXPECT_FALSE(installer()->authenticate(key(), "SHA256"));
    // None of these refusals wrote an error line.
    EXPECT_TRUE(errors.getErrors().empty());

    auto check = installer();
    // removeSignature deletes only the signature file; the archive stays.
    check->removeSignature();
    EXPECT_FALSE(exists("signature"));
    EXPECT_TRUE(exists("Linux_x86_64.zip"));
}

// Each call adds one error line, in call order.
TEST_F(UpdateInstall, MissingPiecesAreReported)
{
    // Neither the archive nor the signature exists yet.
    EXPECT_FALSE(installer()->authenticate(key(), "SHA256"));
    writeArchive({zip_test::file("KavroServer", "new program")});
    EXPECT_FALSE(installer()->authenticate(key(), "SHA256"));
    // The signature is still missing, but the null key is what gets reported.
    EXPECT_FALSE(installer()->authenticate(nullptr, "SHA256"));
    EXPECT_EQ(errors.getErrors(),
              (std::vector<std::string>{"Server Updater: Cannot open binary for verify",
                                        "Server Updater: Cannot open signature for verify",
                                        "Server Updater: Cannot extract public key"}));
}

TEST_F(UpdateInstall, TheVerifiedArchiveIsTheUnpackedOne)
{
    writeArchive({zip_test::file("KavroServer", "signed program")});
    ASSERT_TRUE(keys->sign(archivePath(), signaturePath()));
    auto install = installer();
    // authenticate reads the signed bytes.
    ASSERT_TRUE(install->authenticate(key(), "SHA256"));

    // Other bytes take the archive's name after the check.
    const std::string swapped = root.path() + "/swapped.zip";
    // Written outside the program directory, then renamed over the checked archive.
    writeArchive({zip_test::file("KavroServer", "unsigned program")}, swapped);
    Poco::File(swapped).renameTo(archivePath());

    // The signed program appears, so unpack uses the bytes that authenticate checked rather than
    // whatever is at the path now.
    EXPECT_EQ(install->unpack(), UpdateInstaller::UNPACKED);
    EXPECT_EQ(tls_test::readFile(inProgramDir("KavroServer.new")), "signed program");
}

TEST_F(UpdateInstall, UnpackPlacesFilesBesideTheProgram)
{
    tls_test::writeFile(inProgramDir("notes.txt"), "old notes");
    // A tmp tree left from earlier must be gone once unpack is done.
    Poco::File(inProgramDir("tmp/left/over")).createDirectories();
    tls_test::writeFile(inProgramDir("tmp/left/over/file"), "stale");
    writeArchive({zip_test::file("KavroServer", "new program"), zip_test::file("notes.txt", "new notes"),
                  zip_test::file("docs/inside.txt", "inside")});

    EXPECT_EQ(installer()->unpack(), UpdateInstaller::UNPACKED);
    // The program is placed as KavroServer.new; other top-level files replace the existing ones.
    EXPECT_EQ(tls_test::readFile(inProgramDir("KavroServer.new")), "new program");
    EXPECT_EQ(tls_test::readFile(inProgramDir("notes.txt")), "new notes");
    EXPECT_FALSE(exists("tmp"));
    // Entries inside a folder are placed neither as the folder nor flattened into the program
    // directory.
    EXPECT_FALSE(exists("docs"));
    EXPECT_FALSE(exists("inside.txt"));
    // The archive itself is removed after unpacking.
    EXPECT_FALSE(exists("Linux_x86_64.zip"));
    EXPECT_TRUE(errors.getErrors().empty());
    // Exactly one "Unzip Done." log line.
    EXPECT_EQ(logged("Server Updater: Unzip Done.").size(), 1u);
}

TEST_F(UpdateInstall, RefusedArchiveMovesNothing)
{
    tls_test::writeFile(inProgramDir("notes.txt"), "old notes");
    // Adds an entry whose path starts with "..", and a symlink entry.
    writeArchive({zip_test::file("KavroServer", "new program"), zip_test::file("notes.txt", "new notes"),
                  zip_test::file("../escaped", "x"), zip_test::symlink("link", "/etc/passwd")});

    // A single refused entry fails the whole archive, so even its good entries are not placed.
    EXPECT_EQ(installer()->unpack(), UpdateInstaller::UNPACK_FAILED);
    EXPECT_FALSE(exists("KavroServer.new"));
    EXPECT_EQ(tls_test::readFile(inProgramDir("notes.txt")), "old notes");
    // Nothing was written beside the program directory.
    EXPECT_FALSE(Poco::File(root.path() + "/escaped").exists());
    EXPECT_FALSE(exists("link"));
    EXPECT_FALSE(exists("tmp"));
    // One error line only; the reason for each refused entry goes to the log.
    EXPECT_EQ(errors.getErrors(), std::vector<std::string>{"Server Updater: Unzip Failed."});
    EXPECT_EQ(logged("Server Updater: Cannot to decompress the file '../escaped'.").size(), 1u);
    EXPECT_EQ(logged("Server Updater: Cannot to decompress the file 'link'.").size(), 1u);
}

TEST_F(UpdateInstall, ArchiveWithoutTheProgramIsAFailedUnpacking)
{
    // No case has a top-level regular file named exactly KavroServer.
    const std::vector<std::pair<const char*, std::vector<zip_test::Entry>>> cases = {
        {"empty archive", {}},
        {"directory named like the program", {zip_test::file("KavroServer/", "", 0040755)}},
        {"program inside a folder", {zip_test::file("dist/", "", 0040755), zip_test::file("dist/KavroServer", "new")}},
        {"program under another name", {zip_test::file("KavroServer-2.9", "new"), zip_test::file("notes.txt", "new notes")}},
        {"name in another case", {zip_test::file("kavroserver", "new")}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.first);
        // Reset for every case, since one fixture runs all of them.
        errors.clearErrorsContainer();
        // Rewritten each time, to show it is left unchanged.
        tls_test::writeFile(inProgramDir("notes.txt"), "old notes");
        writeArchive(c.second);

        EXPECT_EQ(installer()->unpack(), UpdateInstaller::UNPACK_FAILED);
        EXPECT_EQ(errors.getErrors(), std::vector<std::string>{"Server Updater: Unzip Failed."});
        // Nothing of the archive was placed, and nothing of it is left.
        std::vector<std::string> names;
        Poco::File(programDir).list(names);
        // Only notes.txt remains: the archive and any tmp folder are removed as well.
        EXPECT_EQ(names, std::vector<std::string>{"notes.txt"});
        EXPECT_EQ(tls_test::readFile(inProgramDir("notes.txt")), "old notes");
    }
    // One refusal log line per case.
    EXPECT_EQ(logged("Server Updater: archive refused: the archive holds no file 'KavroServer' at its top level").size(),
              cases.size());
    EXPECT_TRUE(logged("Server Updater: Unzip Done.").empty());
}

TEST_F(UpdateInstall, StopBeforeTheMoveLeavesNoNewProgram)
{
    writeArchive({zip_test::file("KavroServer", "new program")});
    // Stop reports true at once, so unpack returns STOPPED.
    EXPECT_EQ(installer([] { return true; })->unpack(), UpdateInstaller::STOPPED);
    EXPECT_FALSE(exists("KavroServer.new"));
    EXPECT_FALSE(exists("tmp"));
    // Stopping is not an error.
    EXPECT_TRUE(errors.getErrors().empty());
}
