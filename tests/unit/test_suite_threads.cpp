// Locks, lock guards, threads and semaphores of the suite library.

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <climits>
#include <chrono>
#include <cstring>
#include <thread>

#include <boost/make_shared.hpp>

#include "KavroSuite/LockRef.h"
#include "KavroSuite/Posix/Lock.h"
#include "KavroSuite/Posix/Semaphore.h"
#include "KavroSuite/Posix/Thread.h"
#include "KavroSuite/Posix/ThreadFactory.h"
#include "SuiteTestLogger.h"

namespace {

using Kavro::ILock;
using Kavro::LockRef;
using SuiteTest::SuiteLoggerScope;

// Polls a condition for at most ten seconds.
template <typename Predicate>
bool eventually(Predicate predicate) {
    // Checks every 5 ms for up to 2000 rounds, so about ten seconds plus the predicate's own time.
    // The last check after the loop gives a late change one more chance.
    for (int i = 0; i < 2000; ++i) {
        if (predicate()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return predicate();
}

// Tries the lock from a fresh thread and releases it again if taken. The lock is recursive, so the
// thread that owns it would always succeed; only another thread can show whether it is still held.
// The join orders the write to taken before the read.
bool lockIsFreeForAnotherThread(const boost::shared_ptr<ILock>& lock) {
    bool taken = false;
    std::thread other([&] {
        taken = lock->trylock();
        if (taken) {
            lock->unlock();
        }
    });
    other.join();
    return taken;
}

TEST(SuiteLockTest, NestedGuardsOnOneThreadDoNotBlockAndReleaseFully) {
    Kavro::Posix::ThreadFactory factory;
    boost::shared_ptr<ILock> lock = factory.createLock();
    {
        LockRef outer(lock);
        EXPECT_TRUE(outer.locked());
        {
            LockRef inner(lock);  // recursive: does not block
            EXPECT_TRUE(inner.locked());
        }
        // The inner guard has already left its scope, yet another thread still cannot take the
        // lock. The later success after the outer scope shows that the two acquisitions were
        // matched by two releases.
        EXPECT_FALSE(lockIsFreeForAnotherThread(lock));
    }
    EXPECT_TRUE(lockIsFreeForAnotherThread(lock));
}

TEST(SuiteLockTest, GuardOnEmptyLockWarnsOnEntryAndExit) {
    SuiteLoggerScope logger;
    {
        // Braces rather than parentheses stop this line from being parsed as a function
        // declaration.
        LockRef guard{boost::shared_ptr<ILock>()};
        EXPECT_FALSE(guard.locked());
    }
    const std::vector<std::string> expected = {"Attempting to lock a non-initialized lock.",
                                               "Attempting to unlock a non-initalized lock."};
    EXPECT_EQ(expected, logger->texts(Kavro::LogLevelWarning));
    // Both warnings must be the only records written, at any level.
    EXPECT_EQ(2u, logger->records().size());
}

// A lock whose lock call can be made to fail; counts unlock calls.
class FailingLock : public ILock {
public:
    explicit FailingLock(bool lockSucceeds) : m_lockSucceeds(lockSucceeds) {}
    // lock and trylock report the configured outcome without blocking. unlock always succeeds and
    // is counted, so the tests can see how many releases a guard made.
    bool lock() override { return m_lockSucceeds; }
    bool unlock() override {
        ++unlocks;
        return true;
    }
    bool trylock() override { return m_lockSucceeds; }
    int unlocks = 0;

private:
    bool m_lockSucceeds;
};

TEST(SuiteLockTest, GuardUnlocksOnlyALockItTook) {
    auto failing = boost::make_shared<FailingLock>(false);
    {
        LockRef guard(failing);
        EXPECT_FALSE(guard.locked());
    }
    // The guard whose lock call returned false must not release on exit. The working one below
    // must release exactly once.
    EXPECT_EQ(0, failing->unlocks);

    auto working = boost::make_shared<FailingLock>(true);
    {
        LockRef guard(working);
        EXPECT_TRUE(guard.locked());
    }
    EXPECT_EQ(1, working->unlocks);
}

void* returnArgument(void* argument) { return argument; }

TEST(SuiteThreadTest, JoinReturnsTheResultOnceThenNull) {
    int marker = 0;
    Kavro::Posix::ThreadFactory factory;
    boost::shared_ptr<Kavro::IThread> thread = factory.createThread(&returnArgument, &marker);
    EXPECT_TRUE(thread->isJoinable());
    EXPECT_EQ(&marker, thread->join());
    EXPECT_FALSE(thread->isJoinable());
    // The thread has already been joined and is no longer joinable, so a second join yields null
    // instead of the result.
    EXPECT_EQ(nullptr, thread->join());
}

// A global, because slowWork is a plain function pointer with no captured state. It is reset at
// the start of the test.
std::atomic<bool> g_detachedFinished(false);

void* slowWork(void*) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    g_detachedFinished.store(true);
    return nullptr;
}

TEST(SuiteThreadTest, DestroyedWithoutJoinDetachesAndTheThreadRunsToItsEnd) {
    g_detachedFinished.store(false);
    {
        // Leaving this scope without a join must neither block nor end the thread. slowWork still
        // sets the flag about 50 ms later.
        Kavro::Posix::Thread thread(&slowWork, nullptr);
        EXPECT_TRUE(thread.isJoinable());
    }
    EXPECT_TRUE(eventually([] { return g_detachedFinished.load(); }));
}

class CountingRunnable : public Kavro::Runnable {
public:
    void run() override { runs.fetch_add(1); }
    std::atomic<int> runs{0};
};

TEST(SuiteThreadTest, RunnableRunsOnItsThreadAndHolderIsReleased) {
    Kavro::Posix::ThreadFactory factory;
    auto runnable = boost::make_shared<CountingRunnable>();
    boost::shared_ptr<Kavro::IThread> thread = factory.createThread(boost::shared_ptr<Kavro::Runnable>(runnable));
    EXPECT_EQ(nullptr, thread->join());
    EXPECT_EQ(1, runnable->runs.load());
    // A count of 1 means only the test's own pointer remains after join.
    EXPECT_EQ(1, runnable.use_count());  // the thread's copy and its heap holder are gone
}

// A factory whose threads never start, as when thread creation fails.
class NoThreadFactory : public Kavro::Posix::ThreadFactory {
public:
    using Kavro::IThreadFactory::createThread;
    // Ignores the function and argument and returns a thread that is not joinable and joins to
    // null. The using declaration above keeps the inherited Runnable overload visible despite this
    // override hiding the name.
    boost::shared_ptr<Kavro::IThread> createThread(Kavro::ThreadFunction, void*) override {
        struct Unstarted : Kavro::IThread {
            void* join() override { return nullptr; }
            bool isJoinable() const override { return false; }
        };
        return boost::make_shared<Unstarted>();
    }
};

TEST(SuiteThreadTest, RunnableOfAThreadThatNeverStartedIsReleased) {
    NoThreadFactory factory;
    auto runnable = boost::make_shared<CountingRunnable>();
    boost::shared_ptr<Kavro::IThread> thread = factory.createThread(boost::shared_ptr<Kavro::Runnable>(runnable));
    EXPECT_EQ(nullptr, thread->join());
    // The runnable never ran, yet the count must still drop back to the test's single pointer.
    EXPECT_EQ(0, runnable->runs.load());
    EXPECT_EQ(1, runnable.use_count());  // the heap holder was freed, not leaked
}

TEST(SuiteSemaphoreTest, CountFollowsWaitAndSignal) {
    Kavro::Posix::ThreadFactory factory;
    boost::shared_ptr<Kavro::ISemaphore> semaphore = factory.createSemaphore(3);
    EXPECT_EQ(3, semaphore->value());
    semaphore->wait();
    // Each wait takes one unit (3 becomes 2), and signal returns it.
    EXPECT_EQ(2, semaphore->value());
    semaphore->signal();
    EXPECT_EQ(3, semaphore->value());
}

TEST(SuiteSemaphoreTest, SemaphoreThatCouldNotBeMadeDoesNothing) {
    // sem_init refuses a count above SEM_VALUE_MAX.
    testing::internal::CaptureStderr();
    // SEM_VALUE_MAX + 1 exceeds the allowed maximum, so sem_init fails with EINVAL. The message
    // must sit at the very start of stderr (find returns 0).
    Kavro::Posix::Semaphore semaphore(static_cast<unsigned>(SEM_VALUE_MAX) + 1u);
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0u, output.find("Failed to open semaphore: Invalid argument")) << output;
    // On a semaphore that failed to initialise, wait does not block and signal does not raise the
    // value, which stays 0.
    semaphore.wait();  // returns at once
    semaphore.signal();
    EXPECT_EQ(0, semaphore.value());
}

void ignoreSignal(int) {}

TEST(SuiteSemaphoreTest, WaitResumesAfterAnInterruptingSignal) {
    struct sigaction handler;
    std::memset(&handler, 0, sizeof(handler));
    // The memset above leaves sa_flags and sa_mask at zero.
    handler.sa_handler = &ignoreSignal;  // no SA_RESTART: sem_wait fails with EINTR
    struct sigaction previous;
    // The old disposition is kept so it can be restored at the end and later tests see it
    // unchanged.
    ASSERT_EQ(0, sigaction(SIGUSR2, &handler, &previous));

    Kavro::Posix::Semaphore semaphore(0);
    std::atomic<bool> waiting(false);
    std::atomic<bool> returned(false);
    std::thread waiter([&] {
        // waiting is set just before wait, so early signals may hit before the thread blocks.
        // Twenty signals over about 100 ms also cover the time it is blocked.
        waiting.store(true);
        semaphore.wait();
        returned.store(true);
    });
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    for (int i = 0; i < 20; ++i) {
        pthread_kill(waiter.native_handle(), SIGUSR2);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Each signal interrupts sem_wait, and wait must resume waiting rather than return.
    EXPECT_FALSE(returned.load());  // no unit was posted yet
    semaphore.signal();
    waiter.join();
    EXPECT_TRUE(returned.load());
    sigaction(SIGUSR2, &previous, nullptr);
}

}  // namespace
