// Update archives: the ZIP directory reader, the entry policy and the
// unpacker, against archives written byte by byte.
#include "update/ArchiveEntryPolicy.h"
#include "update/ArchiveUnpacker.h"
#include "update/ZipDirectory.h"
#include "zip_test_support.h"

#include <Poco/Delegate.h>
#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/StreamCopier.h>
#include <Poco/TemporaryFile.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// 512 MiB, or 536870912 bytes, is the default cap; the 600 MiB "big" case exceeds it.
const uint64_t kCap = 512ull * 1024 * 1024;

ArchiveEntryPolicy policy(uint64_t cap = kCap)
{
    // The program's name comes first, then the names that may never be written, then the size cap.
    return ArchiveEntryPolicy("KavroServer",
                              {"KavroServer.previous", "KavroServer.properties", "KavroServer.ini", "KavroServer.xml",
                               "signature", "tmp", "Linux_x86_64.zip"},
                              cap);
}

ZipDirectory::Entry entry(const std::string& name, unsigned mode = 0100644, uint64_t size = 10)
{
    ZipDirectory::Entry e;
    e.name = name;
    // A nonzero mode sets the made-by host byte to 3 (Unix) over version 20 and stores the mode in
    // the top 16 bits of the external attributes. Mode 0 leaves no Unix host, so the entry has no
    // file type, like entries[4] in the ZipDirectory test.
    e.madeBy = mode ? (3 << 8) | 20 : 20;
    e.externalAttributes = mode << 16;
    e.uncompressedSize = size;
    e.compressedSize = size;
    return e;
}

std::vector<std::string> filesIn(const std::string& directory)
{
    std::vector<std::string> names;
    for (Poco::DirectoryIterator it(directory), end; it != end; ++it)
        names.push_back(it.name());
    // Sorted so that the comparisons do not depend on the order in which the directory lists its
    // files.
    std::sort(names.begin(), names.end());
    return names;
}

std::string readFile(const Poco::Path& path)
{
    Poco::FileInputStream in(path.toString());
    std::string text;
    Poco::StreamCopier::copyToString(in, text);
    return text;
}

// Runs the unpacker over the archive into a fresh directory and records
// what it reported.
struct UnpackRun
{
    // All the work happens in the constructor: it creates the temporary directory, attaches both
    // events and stores unpack()'s result in ok. rules is declared before dir, so it is ready when
    // the unpacker receives it.
    explicit UnpackRun(const std::string& archiveBytes, uint64_t cap = kCap) : rules(policy(cap))
    {
        dir.createDirectories();
        std::istringstream archive(archiveBytes);
        ArchiveUnpacker unpacker(archive, rules, Poco::Path(dir.path()));
        unpacker.extracted += Poco::delegate(this, &UnpackRun::onExtracted);
        unpacker.failed += Poco::delegate(this, &UnpackRun::onFailed);
        ok = unpacker.unpack();
    }
    // Extractions are recorded as "entry>target" and failures as "entry: reason"; the tests check
    // the "name: " prefix of failures.
    void onExtracted(const void*, const ArchiveUnpacker::Extracted& e) { extracted.push_back(e.entryName + ">" + e.target); }
    void onFailed(const void*, const ArchiveUnpacker::Failed& f) { failed.push_back(f.entryName + ": " + f.reason); }

    ArchiveEntryPolicy rules;
    Poco::TemporaryFile dir;
    bool ok = false;
    std::vector<std::string> extracted;
    std::vector<std::string> failed;
};
} // namespace

TEST(ArchiveEntryPolicy, DecidesEveryKindOfEntry)
{
    struct Case
    {
        ZipDirectory::Entry entry;
        ArchiveEntryPolicy::Verdict verdict;
        const char* target;
    };
    auto encrypted = entry("secret.txt");
    encrypted.flags = ZipDirectory::Entry::FLAG_ENCRYPTED;
    auto bzip2 = entry("packed.txt");
    bzip2.method = 12;
    const std::string withNul("KavroServer\0.txt", 16);
    // Leading "./" segments, even repeated, are stripped, and the program's name is placed as
    // "KavroServer.new". Paths containing "..", absolute paths, symlinks (even under the program's
    // name), FIFOs, reserved names, "KavroServer.new" itself, names with a newline or NUL, empty
    // names, encrypted entries, method 12 and sizes over the cap are refused. Directories, nested
    // paths and "." are skipped.
    const Case cases[] = {
        {entry("KavroServer", 0100755), ArchiveEntryPolicy::PLACE, "KavroServer.new"},
        {entry("./KavroServer"), ArchiveEntryPolicy::PLACE, "KavroServer.new"},
        {entry(".//./KavroServer"), ArchiveEntryPolicy::PLACE, "KavroServer.new"},
        {entry("readme.txt"), ArchiveEntryPolicy::PLACE, "readme.txt"},
        {entry("notes.txt", 0), ArchiveEntryPolicy::PLACE, "notes.txt"},
        {entry("KavroServer.sig"), ArchiveEntryPolicy::PLACE, "KavroServer.sig"},
        {entry("tmp/../KavroServer"), ArchiveEntryPolicy::REFUSE, ""},
        {entry("../x"), ArchiveEntryPolicy::REFUSE, ""},
        {entry("a/../../x"), ArchiveEntryPolicy::REFUSE, ""},
        {entry(".."), ArchiveEntryPolicy::REFUSE, ""},
        {entry("/etc/x"), ArchiveEntryPolicy::REFUSE, ""},
        {entry("//etc/x"), ArchiveEntryPolicy::REFUSE, ""},
        {entry("link", 0120777), ArchiveEntryPolicy::REFUSE, ""},
        {entry("KavroServer", 0120777), ArchiveEntryPolicy::REFUSE, ""},
        {entry("fifo", 0010644), ArchiveEntryPolicy::REFUSE, ""},
        {entry("KavroServer.properties"), ArchiveEntryPolicy::REFUSE, ""},
        {entry("KavroServer.previous"), ArchiveEntryPolicy::REFUSE, ""},
        {entry("KavroServer.new"), ArchiveEntryPolicy::REFUSE, ""},
        {entry("./signature"), ArchiveEntryPolicy::REFUSE, ""},
        {entry("tmp"), ArchiveEntryPolicy::REFUSE, ""},
        {entry("Linux_x86_64.zip"), ArchiveEntryPolicy::REFUSE, ""},
        {entry("big", 0100644, 600ull * 1024 * 1024), ArchiveEntryPolicy::REFUSE, ""},
        {entry("line\nbreak"), ArchiveEntryPolicy::REFUSE, ""},
        {entry(withNul), ArchiveEntryPolicy::REFUSE, ""},
        {entry(""), ArchiveEntryPolicy::REFUSE, ""},
        {encrypted, ArchiveEntryPolicy::REFUSE, ""},
        {bzip2, ArchiveEntryPolicy::REFUSE, ""},
        {entry("folder/", 0040755, 0), ArchiveEntryPolicy::SKIP, ""},
        {entry("folder", 0040755, 0), ArchiveEntryPolicy::SKIP, ""},
        {entry("a/b"), ArchiveEntryPolicy::SKIP, ""},
        {entry("a/KavroServer"), ArchiveEntryPolicy::SKIP, ""},
        {entry("."), ArchiveEntryPolicy::SKIP, ""},
    };
    const ArchiveEntryPolicy rules = policy();
    for (const Case& c : cases)
    {
        SCOPED_TRACE("entry '" + c.entry.name + "'");
        const ArchiveEntryPolicy::Decision decision = rules.decide(c.entry);
        EXPECT_EQ(decision.verdict, c.verdict) << decision.reason;
        EXPECT_EQ(decision.target, c.target);
        // A reason is given exactly when the verdict is REFUSE.
        EXPECT_EQ(decision.reason.empty(), c.verdict != ArchiveEntryPolicy::REFUSE);
    }
}

TEST(ArchiveEntryPolicy, AnUpdateCarriesTheNewProgram)
{
    const ArchiveEntryPolicy rules = policy();
    // Only the exact name "KavroServer.new" counts; "kavroserver.new" shows that the match is
    // case-sensitive.
    const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
        {{}, false},
        {{"notes.txt"}, false},
        {{"KavroServer"}, false}, // the program's own name is never a target
        {{"kavroserver.new"}, false},
        {{"KavroServer.new"}, true},
        {{"notes.txt", "KavroServer.new"}, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(::testing::PrintToString(c.first));
        EXPECT_EQ(rules.carriesProgram(c.first), c.second);
    }
}

TEST(ZipDirectory, ReadsEveryRecordAsWritten)
{
    auto deflated = zip_test::file("b.txt", std::string(5000, 'b'));
    deflated.deflate = true;
    const std::string bytes =
        zip_test::Writer({zip_test::file("a.txt", "alpha"), deflated, zip_test::file("a.txt", "again"),
                          zip_test::symlink("l", "/etc/passwd"), zip_test::file("plain", "x", 0)})
            .bytes();
    std::istringstream in(bytes);
    const auto entries = ZipDirectory::read(in);
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].name, "a.txt");
    EXPECT_EQ(entries[2].name, "a.txt"); // duplicates are not merged
    EXPECT_EQ(entries[1].method, ZipDirectory::Entry::METHOD_DEFLATED);
    EXPECT_EQ(entries[1].uncompressedSize, 5000u);
    EXPECT_LT(entries[1].compressedSize, 5000u);
    EXPECT_EQ(entries[3].unixFileType(), static_cast<unsigned>(S_IFLNK));
    EXPECT_EQ(entries[0].unixFileType(), static_cast<unsigned>(S_IFREG));
    EXPECT_EQ(entries[0].unixPermissions(), 0644u);
    EXPECT_EQ(entries[4].unixFileType(), 0u);
    // The local header's fixed part is 30 bytes and the name "a.txt" adds 5, with no extra field,
    // so the data starts at 35.
    EXPECT_EQ(ZipDirectory::dataOffset(in, entries[0]), 30u + 5u);
}

TEST(ZipDirectory, RefusesWhatItCannotRead)
{
    const std::string good = zip_test::Writer({zip_test::file("a.txt", "alpha")}).bytes();
    // The last two bytes of the 22-byte end record are the comment length. Setting them to 5 and
    // appending "hello" makes a valid comment, which is read past.
    const std::string withComment = good.substr(0, good.size() - 2) + std::string("\x05\x00", 2) + "hello";
    std::string zip64 = good;
    // Bytes size-6 to size-3 are the end record's central-directory offset; 0xFFFFFFFF there marks
    // a ZIP64 archive, which is refused.
    zip64.replace(zip64.size() - 6, 4, "\xff\xff\xff\xff");
    const std::vector<std::pair<const char*, std::string>> damaged = {
        {"empty", ""},
        {"not a zip", std::string(100, 'x')},
        {"truncated directory", good.substr(0, 40) + good.substr(good.size() - 22)},
        {"zip64 marker", zip64},
    };
    for (const auto& c : damaged)
    {
        SCOPED_TRACE(c.first);
        std::istringstream in(c.second);
        EXPECT_THROW(ZipDirectory::read(in), Poco::DataFormatException);
    }
    std::istringstream commented(withComment);
    EXPECT_EQ(ZipDirectory::read(commented).size(), 1u);

    auto renamed = zip_test::file("KavroServer", "new");
    // The local header's name differs from the central directory's, which makes dataOffset throw
    // even though read succeeds.
    renamed.localName = "Other";
    std::istringstream mismatch(zip_test::Writer({renamed}).bytes());
    const auto entries = ZipDirectory::read(mismatch);
    EXPECT_THROW(ZipDirectory::dataOffset(mismatch, entries.at(0)), Poco::DataFormatException);

    // A local header whose extra field (length at offset 28) would put the
    // entry's data past the end of the archive.
    std::string longExtra = good;
    // The extra-field length becomes 0x7FFF (32767, little-endian), so the entry's data would
    // start past the end of the archive.
    longExtra.replace(28, 2, "\xff\x7f");
    std::istringstream pastTheEnd(longExtra);
    const auto readable = ZipDirectory::read(pastTheEnd);
    EXPECT_THROW(ZipDirectory::dataOffset(pastTheEnd, readable.at(0)), Poco::DataFormatException);
}

TEST(ArchiveUnpacker, ExtractsTopLevelFilesUnderTheirTargets)
{
    // The program is stored with mode 0600 and deflated, yet it is written as KavroServer.new with
    // mode 0755. tool.sh at 0750 also becomes 0755, and notes.txt keeps 0644.
    auto program = zip_test::file("KavroServer", std::string(70000, 'P'), 0100600);
    program.deflate = true;
    const std::string bytes =
        zip_test::Writer({program, zip_test::file("notes.txt", "notes"), zip_test::file("tool.sh", "#!/bin/sh\n", 0100750),
                          zip_test::file("docs/", "", 0040755), zip_test::file("docs/inner.txt", "inner")})
            .bytes();
    UnpackRun run(bytes);
    EXPECT_TRUE(run.ok);
    EXPECT_TRUE(run.failed.empty());
    EXPECT_EQ(run.extracted,
              (std::vector<std::string>{"KavroServer>KavroServer.new", "notes.txt>notes.txt", "tool.sh>tool.sh"}));
    EXPECT_EQ(filesIn(run.dir.path()), (std::vector<std::string>{"KavroServer.new", "notes.txt", "tool.sh"}));
    EXPECT_EQ(readFile(Poco::Path(run.dir.path(), "KavroServer.new")), std::string(70000, 'P'));
    struct stat st = {};
    ASSERT_EQ(stat((run.dir.path() + "/KavroServer.new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(stat((run.dir.path() + "/notes.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(stat((run.dir.path() + "/tool.sh").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(ArchiveUnpacker, OneRefusedEntryAndNothingIsWritten)
{
    // Each case puts a refused entry after two acceptable ones. Nothing is written, and only that
    // entry is reported, so all entries are checked before any file is created. "./KavroServer"
    // fails because it maps to the same KavroServer.new as the first entry.
    const std::vector<std::pair<const char*, zip_test::Entry>> hostile = {
        {"parent", zip_test::file("../x", "x")},
        {"absolute", zip_test::file("/etc/x", "x")},
        {"through tmp", zip_test::file("tmp/../KavroServer", "x")},
        {"symlink", zip_test::symlink("KavroServer", "/bin/sh")},
        {"reserved", zip_test::file("KavroServer.properties", "x")},
        {"same target twice", zip_test::file("./KavroServer", "second")},
    };
    for (const auto& c : hostile)
    {
        SCOPED_TRACE(c.first);
        UnpackRun run(zip_test::Writer({zip_test::file("KavroServer", "program"), zip_test::file("a.txt", "a"), c.second}).bytes());
        EXPECT_FALSE(run.ok);
        EXPECT_TRUE(run.extracted.empty());
        ASSERT_EQ(run.failed.size(), 1u);
        EXPECT_EQ(run.failed[0].rfind(c.second.name + ": ", 0), 0u) << run.failed[0];
        EXPECT_TRUE(filesIn(run.dir.path()).empty());
    }
}

TEST(ArchiveUnpacker, EntriesThatDoNotUnpackAsDeclared)
{
    // 2 MiB of zeros is deflated under a declared size of 10. The other cases declare 20 bytes for
    // 10, give a wrong CRC of 12345, and use method 8 (deflate) on bytes that are not deflate
    // data.
    auto bomb = zip_test::file("KavroServer", std::string(2 * 1024 * 1024, '\0'));
    bomb.deflate = true;
    bomb.declaredSize = 10;
    auto shortData = zip_test::file("short.txt", "0123456789");
    shortData.declaredSize = 20;
    auto badCrc = zip_test::file("crc.txt", "payload");
    badCrc.declaredCrc = 12345;
    auto garbage = zip_test::file("garbage.txt", "not deflate data at all");
    garbage.method = 8;
    const std::vector<std::pair<const char*, zip_test::Entry>> cases = {
        {"more than declared", bomb}, {"less than declared", shortData}, {"CRC mismatch", badCrc}, {"bad deflate data", garbage}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.first);
        UnpackRun run(zip_test::Writer({zip_test::file("first.txt", "first"), c.second}).bytes());
        EXPECT_FALSE(run.ok);
        ASSERT_EQ(run.failed.size(), 1u);
        EXPECT_EQ(run.failed[0].rfind(c.second.name + ": ", 0), 0u) << run.failed[0];
        // Extraction stops at the failing entry, whose partial file is gone.
        EXPECT_EQ(filesIn(run.dir.path()), std::vector<std::string>{"first.txt"});
    }
}

TEST(ArchiveUnpacker, SizeCapsApplyPerEntryAndInTotal)
{
    const std::string kib(1024, 'k');
    // The cap is 2048. Two 1024-byte files total exactly 2048 and fit. A single 2049-byte entry
    // breaks the per-entry cap, and 1024 plus 1025 breaks the total, with nothing written.
    UnpackRun fits(zip_test::Writer({zip_test::file("a", kib), zip_test::file("b", kib)}).bytes(), 2048);
    EXPECT_TRUE(fits.ok);
    UnpackRun tooBigEntry(zip_test::Writer({zip_test::file("a", kib + kib + "x")}).bytes(), 2048);
    EXPECT_FALSE(tooBigEntry.ok);
    UnpackRun tooBigTotal(zip_test::Writer({zip_test::file("a", kib), zip_test::file("b", kib + "x")}).bytes(), 2048);
    EXPECT_FALSE(tooBigTotal.ok);
    EXPECT_TRUE(filesIn(tooBigTotal.dir.path()).empty());

    UnpackRun notAZip(std::string(64, 'z'));
    EXPECT_FALSE(notAZip.ok);
    ASSERT_EQ(notAZip.failed.size(), 1u);
    // An archive that is not a ZIP fails with an empty entry name, so the recorded failure begins
    // with ": ".
    EXPECT_EQ(notAZip.failed[0].rfind(": ", 0), 0u);
}
