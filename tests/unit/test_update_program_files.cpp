// Program files, child processes, process-ID records and the PID file.
#include "app/KavroServer.h"
#include "app/PidFile.h"
#include "update/BinaryManager.h"
#include "update/ChildProcess.h"
#include "update/PidRecord.h"
#include "update/ProcessIdentity.h"

#include <Poco/File.h>
#include <Poco/Process.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// Tests BinaryManager's program-file paths, update swap and build number, ChildProcess launching,
// waiting and signalling, runForOutput's time limit, processRunsOneOf, PidRecord in shared memory,
// and PidFile. The ProgramFiles fixture writes a shell script named KavroServer into a fresh
// TempDir, points application.dir and application.name at it, and calls binaries.init(); useName
// shows that init must run again after any change of name. The helpers read files, write
// executable scripts and fetch inode numbers, which tell a renamed file apart from a copy.
std::string readFile(const std::string& path)
{
    std::ifstream in(path.c_str());
    std::ostringstream out;
    // Copies the whole file; a file that cannot be opened gives an empty string.
    out << in.rdbuf();
    return out.str();
}

void writeScript(const std::string& path, const std::string& body)
{
    std::ofstream(path.c_str()) << "#!/bin/sh\n" << body << "\n";
    // Owner may read, write and execute; everyone else may read and execute.
    chmod(path.c_str(), 0755);
}

ino_t inode(const std::string& path)
{
    struct stat info = {};
    // 0 when stat fails, for example when the file is missing.
    return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

class TempDir
{
public:
    TempDir()
    {
        char pattern[] = "/tmp/kavro-files-XXXXXX";
        // A constructor cannot report failure, so the process aborts.
        if (!mkdtemp(pattern))
            std::abort();
        m_path = pattern;
    }
    // Removes the directory and everything in it.
    ~TempDir() { Poco::File(m_path).remove(true); }
    // dir / "name" joins the directory and a name with "/".
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

class ProgramFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Each run appends "run" to the runs file, and the script prints a version line padded
        // with spaces.
        writeScript(dir / "KavroServer", "echo run >> " + (dir / "runs") + "; echo '  2.9 old-build  '");
        config().setString("application.dir", dir.path() + "/");
        useName("KavroServer");
    }
    void useName(const std::string& name)
    {
        config().setString("application.name", name);
        // init reads the configuration again, so it follows the new name.
        binaries.init();
    }

    std::unique_ptr<KavroServer> server = std::make_unique<KavroServer>();
    TempDir dir;
    BinaryManager binaries;
};
} // namespace

TEST_F(ProgramFiles, PathsFromTheProgramName)
{
    // The ".previous" name maps to the same paths as the plain one.
    for (const char* name : {"KavroServer", "KavroServer.previous"})
    {
        useName(name);
        EXPECT_EQ(binaries.getBinaryFileName(), "KavroServer");
        EXPECT_EQ(binaries.getBinaryPath().toString(), dir / "KavroServer");
        EXPECT_EQ(binaries.getNewBinaryPath().toString(), dir / "KavroServer.new");
        EXPECT_EQ(binaries.getPreviousBinaryPath().toString(), dir / "KavroServer.previous");
    }
}

TEST_F(ProgramFiles, ApplyNewKeepsThePreviousFile)
{
    writeScript(dir / "KavroServer.previous", "echo older");
    writeScript(dir / "KavroServer.new", "echo 2.9 new-build");
    // Inode of the current program file, taken before the swap.
    const ino_t running = inode(dir / "KavroServer");
    // The surrounding spaces of the script's output are trimmed.
    EXPECT_EQ(binaries.getBuildNumber(), "2.9 old-build");
    EXPECT_TRUE(binaries.isNewAvailable());

    ASSERT_TRUE(binaries.applyNew());
    EXPECT_TRUE(binaries.isUpdateApplied());
    EXPECT_FALSE(binaries.isNewAvailable());
    // The former program file is the ".previous" file itself, not a copy.
    EXPECT_EQ(inode(dir / "KavroServer.previous"), running);
    EXPECT_NE(readFile(dir / "KavroServer").find("new-build"), std::string::npos);
    // The build number is read again after the swap.
    EXPECT_EQ(binaries.getBuildNumber(), "2.9 new-build");
    // No file of this name is left after the swap.
    EXPECT_FALSE(Poco::File(dir / "._KavroServer.previous").exists());

    ASSERT_TRUE(binaries.revertPrevious());
    EXPECT_FALSE(binaries.isUpdateApplied());
    // The revert restores the original file, same inode, and removes .previous.
    EXPECT_EQ(inode(dir / "KavroServer"), running);
    EXPECT_FALSE(Poco::File(dir / "KavroServer.previous").exists());
    // A second revert fails when no .previous file exists, and the program file stays.
    EXPECT_FALSE(binaries.revertPrevious());
    EXPECT_TRUE(Poco::File(dir / "KavroServer").exists());
}

TEST_F(ProgramFiles, ApplyNewRefusesWithoutBothFiles)
{
    // There is no .new file, so the swap is refused.
    EXPECT_FALSE(binaries.applyNew());
    EXPECT_FALSE(binaries.isUpdateApplied());
    EXPECT_TRUE(Poco::File(dir / "KavroServer").exists());

    writeScript(dir / "KavroServer.new", "echo new");
    Poco::File(dir / "KavroServer").remove();
    // With no program file the swap is refused, and .new is kept.
    EXPECT_FALSE(binaries.applyNew());
    EXPECT_TRUE(Poco::File(dir / "KavroServer.new").exists());
    EXPECT_FALSE(Poco::File(dir / "KavroServer.previous").exists());
}

TEST_F(ProgramFiles, BuildNumberIsReadOnce)
{
    EXPECT_EQ(binaries.getBuildNumber(), "2.9 old-build");
    EXPECT_EQ(binaries.getBuildNumber(), "2.9 old-build");
    // The script ran only once, so the value is kept after the first read.
    EXPECT_EQ(readFile(dir / "runs"), "run\n");
}

TEST(ChildProcesses, ExitCodesAndSignals)
{
    const std::atomic<bool> never{false};
    ChildProcess child;
    int code = -1;
    // wait returns false when nothing has been launched.
    EXPECT_FALSE(child.wait(code, never));

    child.launch("/bin/sh", {"-c", "exit 7"}, "/");
    EXPECT_GT(child.pid(), 0);
    ASSERT_TRUE(child.wait(code, never));
    EXPECT_EQ(code, 7);
    // pid is reset to 0 once the child is reaped, and signal then fails.
    EXPECT_EQ(child.pid(), 0);
    EXPECT_FALSE(child.signal(SIGTERM));

    child.launch("/bin/sleep", {"30"}, "/");
    ASSERT_TRUE(child.signal(SIGTERM));
    ASSERT_TRUE(child.wait(code, never));
    // A child ended by a signal reports 256 plus its number, above any exit code from 0 to 255;
    // SIGTERM as 15 gives 271.
    EXPECT_EQ(code, 256 + SIGTERM);
}

TEST(ChildProcesses, AbandonedWaitLeavesTheChild)
{
    const std::atomic<bool> abandon{true};
    ChildProcess child;
    child.launch("/bin/sleep", {"30"}, "/");
    const int pid = child.pid();
    int code = -1;
    // With the stop flag already set, wait returns false at once without reaping the child.
    EXPECT_FALSE(child.wait(code, abandon));
    EXPECT_EQ(child.pid(), pid);
    ASSERT_TRUE(child.signal(SIGKILL));
    // The child was never reaped, so the test's own waitpid collects it.
    EXPECT_EQ(waitpid(pid, nullptr, 0), pid);
}

TEST(ChildProcesses, OutputWithinATimeLimit)
{
    TempDir dir;
    std::string output;
    // 10000 ms limit; the output keeps echo's trailing newline.
    ASSERT_TRUE(runForOutput("/bin/echo", {"2.9", "build"}, 10000, output));
    EXPECT_EQ(output, "2.9 build\n");

    // A program that hangs is killed once the time is up.
    writeScript(dir / "hang", "echo $$ > " + (dir / "pid") + "; exec sleep 30");
    output.clear();
    const auto start = std::chrono::steady_clock::now();
    // The limit leaves a loaded machine time to start the script, so that
    // the process it becomes is known.
    EXPECT_FALSE(runForOutput(dir / "hang", {"--version"}, 2000, output));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    // exec keeps the shell's process ID, so the ID written by $$ belongs to the process that was
    // killed.
    const int pid = std::atoi(readFile(dir / "pid").c_str());
    ASSERT_GT(pid, 0);
    // kill with signal 0 would still succeed on an unreaped child, so failing here shows it was
    // reaped.
    EXPECT_NE(kill(pid, 0), 0); // killed and reaped
}

TEST(ChildProcesses, IdentityByProgramFile)
{
    ChildProcess child;
    child.launch("/bin/sleep", {"30"}, "/");
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    // One matching path in the list is enough.
    EXPECT_TRUE(processRunsOneOf(static_cast<int>(getpid()), {"/nonexistent", self}));
    // Until its exec the child still runs this program.
    bool sleeping = false;
    // Polls for up to 500 × 10 ms = 5 s until the exec has happened.
    for (int i = 0; i < 500 && !sleeping; ++i)
    {
        sleeping = processRunsOneOf(child.pid(), {"/bin/sleep"});
        if (!sleeping)
            usleep(10000);
    }
    EXPECT_TRUE(sleeping);
    EXPECT_FALSE(processRunsOneOf(child.pid(), {self}));
    // Process ID 0 never matches.
    EXPECT_FALSE(processRunsOneOf(0, {self}));
    child.signal(SIGKILL);
    int code = 0;
    const std::atomic<bool> never{false};
    // Reaps the killed child.
    child.wait(code, never);
}

TEST(PidRecords, PublishedPrivatelyAndRemoved)
{
    // The process ID keeps the name apart from other test processes.
    const std::string name = "KavroTestRecord_" + std::to_string(getpid());
    // A record left behind by a killed owner, readable by everyone.
    const int fd = shm_open(("/" + name).c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    // fchmod because the umask may strip bits from the mode passed to shm_open.
    fchmod(fd, 0644);
    close(fd);
    {
        // Takes over the existing object: owner-only access, 4 bytes for the process ID.
        PidRecord record(name, 4242);
        EXPECT_EQ(PidRecord::read(name), 4242);
        struct stat info = {};
        ASSERT_EQ(stat(("/dev/shm/" + name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(info.st_size, 4);
    }
    // Once the record is destroyed, read gives 0.
    EXPECT_EQ(PidRecord::read(name), 0);
}

TEST(PidFiles, RemovedOnlyWhileHoldingOwnId)
{
    TempDir dir;
    const std::string path = dir / "server.pid";
    {
        PidFile file;
        file.write(path);
        // write stores this process's ID.
        EXPECT_EQ(std::atoi(readFile(path).c_str()), static_cast<int>(getpid()));
    }
    // Removed when the PidFile is destroyed.
    EXPECT_FALSE(Poco::File(path).exists());
    {
        PidFile file;
        file.write(path);
        // A successor has written its own ID meanwhile.
        std::ofstream(path.c_str(), std::ios::trunc) << (getpid() + 1) << "\n";
    }
    // Kept, because the file no longer holds this process's ID.
    EXPECT_TRUE(Poco::File(path).exists());
    // A missing parent directory makes write throw CreateFileException.
    EXPECT_THROW(PidFile().write(dir / "missing/server.pid"), Poco::CreateFileException);
}
