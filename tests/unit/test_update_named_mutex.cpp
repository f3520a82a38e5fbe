// Named mutexes shared between processes: the kernel's semaphore set of an
// installation, seen from this process and from forked children.
#include "app/KavroServer.h"
#include "update/KavroNamedMutex.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
// Checks KavroNamedMutex against the kernel's own view through semget and semctl. Each registered
// name maps to one semaphore in a System V set whose key is ftok of the configuration directory.
// Names are registered once per process through init, in order, and a name's position in that list
// is its semaphore index: first is 0, third is 2. Holder forks a child that takes a mutex and
// keeps it until SIGKILL, so tests can see a mutex held by another process and free again once
// that process is gone. TearDown removes the set and the directory, so each test starts without a
// set.
union SemArgument
{
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

// A child process that takes one mutex and holds it until it is killed.
class Holder
{
public:
    explicit Holder(KavroNamedMutex& mutex)
    {
        int fds[2];
        // The pipe carries one byte from the child: '1' if tryLock succeeded, '0' if not.
        if (pipe(fds) != 0)
            std::abort();
        m_pid = fork();
        if (m_pid == 0)
        {
            close(fds[0]);
            const char ok = mutex.tryLock() ? '1' : '0';
            // _exit leaves without running the parent's exit handlers or test teardown in the
            // child.
            if (write(fds[1], &ok, 1) != 1)
                _exit(2);
            // Sleeps until a signal arrives; only SIGKILL from kill() ends it.
            for (;;)
                pause();
        }
        close(fds[1]);
        char ok = '0';
        // Blocks until the child writes; end of file or '0' both count as not locked.
        m_locked = read(fds[0], &ok, 1) == 1 && ok == '1';
        close(fds[0]);
    }
    // Ensures no child outlives its test.
    ~Holder() { kill(); }
    bool locked() const { return m_locked; }
    void kill()
    {
        if (m_pid > 0)
        {
            ::kill(m_pid, SIGKILL);
            // Reaps the child; resetting m_pid makes a second kill() do nothing.
            waitpid(m_pid, nullptr, 0);
            m_pid = 0;
        }
    }

private:
    pid_t m_pid = 0;
    bool m_locked = false;
};

class NamedMutex : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kavro-mutex-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        config().setString("application.configDir", m_dir + "/");
        config().setString("application.configFile", "");
        // init runs only once per process: validateName is false until the names are registered.
        if (!KavroNamedMutex::validateName("first"))
            KavroNamedMutex::init({"first", "second", "third", "fourth"});
        // The same key the mutex uses for its set; ftok needs the directory to exist.
        m_key = ftok(m_dir.c_str(), 0);
    }

    void TearDown() override
    {
        // nsems 0 with no flags only looks up an existing set.
        const int id = semget(m_key, 0, 0);
        if (id >= 0)
            semctl(id, 0, IPC_RMID);
        rmdir(m_dir.c_str());
    }

    int setId() const { return semget(m_key, 0, 0); }
    // GETVAL gives 1 for free and 0 for taken.
    int value(int index) const { return semctl(setId(), index, GETVAL); }

    std::unique_ptr<KavroServer> m_server = std::make_unique<KavroServer>();
    std::string m_dir;
    key_t m_key = -1;
};
} // namespace

TEST_F(NamedMutex, OneSemaphorePerNameInRegistrationOrder)
{
    // The full name is the configured directory.
    EXPECT_EQ(KavroNamedMutex::getFullName(), m_dir + "/");
    KavroNamedMutex third("third");
    struct semid_ds info = {};
    SemArgument arg;
    arg.buf = &info;
    // The set holds 4 semaphores, one per name, with owner-only permissions.
    ASSERT_EQ(semctl(setId(), 0, IPC_STAT, arg), 0);
    EXPECT_EQ(info.sem_nsems, 4u);
    EXPECT_EQ(info.sem_perm.mode & 0777, 0600u);

    third.lock();
    // third is index 2: locking drops it to 0 and leaves index 0 at 1.
    EXPECT_EQ(value(2), 0);
    EXPECT_EQ(value(0), 1);
    EXPECT_TRUE(third.isHeld());
    third.unlock();
    EXPECT_EQ(value(2), 1);
    EXPECT_FALSE(third.isHeld());
}

TEST_F(NamedMutex, HeldByAnotherProcessUntilItDies)
{
    KavroNamedMutex first("first");
    KavroNamedMutex second("second");
    Holder holder(first);
    ASSERT_TRUE(holder.locked());
    // tryLock fails while the child holds the mutex.
    EXPECT_FALSE(first.tryLock());
    EXPECT_TRUE(first.isHeld());
    // Probing never takes the mutex: the holder's count is untouched.
    EXPECT_EQ(value(0), 0);
    EXPECT_TRUE(second.tryLock());
    second.unlock();

    // The set stays while a role is held.
    EXPECT_FALSE(KavroNamedMutex::freeDataIf("first", "second"));
    // The set still exists.
    EXPECT_GE(setId(), 0);

    holder.kill();
    // Once the child is killed and reaped, the mutex is free again.
    EXPECT_FALSE(first.isHeld());
    ASSERT_TRUE(first.tryLock());
    first.unlock();
    EXPECT_EQ(value(0), 1);
}

TEST_F(NamedMutex, RemovedSetIsMadeAgain)
{
    KavroNamedMutex first("first");
    // With neither name held, freeDataIf removes the set and returns true.
    ASSERT_TRUE(KavroNamedMutex::freeDataIf("first", "second"));
    EXPECT_LT(setId(), 0);
    // setRemoved reports that the set is gone.
    EXPECT_TRUE(first.setRemoved());
    EXPECT_FALSE(first.isHeld());
    // A removal is not a held mutex: the set is created again and taken.
    ASSERT_TRUE(first.tryLock());
    EXPECT_GE(setId(), 0);
    // 0 because the new set's semaphore was taken.
    EXPECT_EQ(value(0), 0);
    first.unlock();
}

TEST_F(NamedMutex, HalfMadeSetIsInitialised)
{
    // A creator that died between creating the set and initialising it.
    const int id = semget(m_key, 4, IPC_CREAT | IPC_EXCL | 0600);
    // Four semaphores, all still 0, as if initialisation never ran.
    ASSERT_GE(id, 0);
    EXPECT_EQ(value(1), 0);
    KavroNamedMutex second("second");
    // Constructing the mutex sets the semaphore to 1.
    EXPECT_EQ(value(1), 1);
    ASSERT_TRUE(second.tryLock());
    second.unlock();
}

TEST_F(NamedMutex, MissingKeyFileIsAnError)
{
    config().setString("application.configFile", "absent.properties");
    // With a configuration file that does not exist, construction throws SystemException.
    EXPECT_THROW(KavroNamedMutex("first"), Poco::SystemException);
}
