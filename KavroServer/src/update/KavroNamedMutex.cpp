#include "update/KavroNamedMutex.h"

#include "app/KavroServer.h"

#include <Poco/Bugcheck.h>
#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/Thread.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/types.h>

std::map<std::string, unsigned char> KavroNamedMutex::m_names;

namespace
{
// How long an opener waits for the creator of a new set to initialise it
// before it takes the set for one that a crash left uninitialised.
const int kInitWaitMs = 1000;
const int kInitPollMs = 10;

union SemArgument
{
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

key_t installationKey(const std::string& mutexName)
{
    // Kept for the key file's path: a process that ends after its
    // configuration file was removed still finds its set to clean up.
    static std::mutex cacheMutex;
    static std::string cachedFile;
    static key_t cachedKey = -1;

    const std::string file = KavroNamedMutex::getFullName();
    std::lock_guard<std::mutex> lock(cacheMutex);
    if (file == cachedFile && cachedKey != -1)
        return cachedKey;
    const key_t key = ftok(file.c_str(), 0);
    // ftok reports failure with -1; a key of 0 would be IPC_PRIVATE, a set of
    // its own for every call instead of the installation's shared one.
    if (key == -1)
        throw Poco::SystemException("cannot create named mutex (ftok() failed)", mutexName + " (" + file + ")");
    if (key == IPC_PRIVATE)
        throw Poco::SystemException("cannot create named mutex (ftok() gave the private key)", mutexName + " (" + file + ")");
    cachedFile = file;
    cachedKey = key;
    return key;
}

// True once some process has operated on the set: the creator marks a set it
// has initialised with one operation, so a set that never saw one is either
// being initialised right now or was left half-made by a crash.
bool everOperated(int setId)
{
    struct semid_ds info = {};
    SemArgument arg;
    arg.buf = &info;
    if (semctl(setId, 0, IPC_STAT, arg) != 0)
        return true; // gone or unreadable: the operations report it
    return info.sem_otime != 0;
}

// Sets every semaphore to 1 (free) and marks the set as initialised.
void initialiseSet(int setId, std::size_t count)
{
    std::vector<unsigned short> ones(count, 1);
    SemArgument arg;
    arg.array = ones.data();
    if (semctl(setId, 0, SETALL, arg) != 0)
        return;
    struct sembuf mark[2] = {{0, 1, 0}, {0, -1, 0}};
    semop(setId, mark, 2);
}
} // namespace

void KavroNamedMutex::init(const std::vector<std::string>& names)
{
    poco_assert(m_names.empty());
    poco_assert(!names.empty());
    for (std::size_t i = 0; i < names.size(); ++i)
        m_names[names[i]] = static_cast<unsigned char>(i);
}

KavroNamedMutex::KavroNamedMutex(const std::string& name) : m_name(name)
{
    m_index = m_names[name];
    open();
}

void KavroNamedMutex::open()
{
    const key_t key = installationKey(m_name);
    const int count = static_cast<int>(m_names.size());
    // A set that another process removes between the two calls below is
    // simply made again.
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        int id = semget(key, count, IPC_CREAT | IPC_EXCL | 0600);
        if (id >= 0)
        {
            // A new set starts with every semaphore at 0: one operation raises
            // them all to 1 and records that the set is ready.
            std::vector<struct sembuf> raise(static_cast<std::size_t>(count));
            for (int i = 0; i < count; ++i)
                raise[static_cast<std::size_t>(i)] = {static_cast<unsigned short>(i), 1, 0};
            if (semop(id, raise.data(), raise.size()) != 0)
                throw Poco::SystemException("cannot create named mutex (semop() failed)", m_name);
            m_setId = id;
            return;
        }
        if (errno != EEXIST)
            throw Poco::SystemException("cannot create named mutex (semget() failed)", m_name);
        id = semget(key, 0, 0);
        if (id < 0)
        {
            if (errno == ENOENT)
                continue;
            throw Poco::SystemException("cannot create named mutex (semget() failed)", m_name);
        }
        for (int waited = 0; !everOperated(id) && waited < kInitWaitMs; waited += kInitPollMs)
            Poco::Thread::sleep(kInitPollMs);
        if (!everOperated(id))
            initialiseSet(id, static_cast<std::size_t>(count));
        m_setId = id;
        return;
    }
    throw Poco::SystemException("cannot create named mutex (semget() failed)", m_name);
}

int KavroNamedMutex::operate(short op, short flags)
{
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        struct sembuf operation = {m_index, op, static_cast<short>(flags | SEM_UNDO)};
        int rc;
        do
        {
            rc = semop(m_setId, &operation, 1);
        } while (rc != 0 && errno == EINTR && !(flags & IPC_NOWAIT));
        if (rc == 0)
            return 0;
        const int error = errno;
        // The set was removed by a process that found it unused: make it
        // again rather than read the removal as a held mutex.
        if ((error == EIDRM || error == EINVAL) && attempt == 0 && op < 0)
        {
            open();
            continue;
        }
        return error;
    }
    return EIDRM;
}

void KavroNamedMutex::lock()
{
    if (operate(-1, 0) != 0)
        throw Poco::SystemException("cannot lock named mutex", m_name);
}

bool KavroNamedMutex::tryLock()
{
    try
    {
        return operate(-1, IPC_NOWAIT) == 0;
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}

void KavroNamedMutex::unlock()
{
    const int error = operate(1, 0);
    // A set that is gone holds no lock any more: there is nothing to release.
    if (error != 0 && error != EIDRM && error != EINVAL)
        throw Poco::SystemException("cannot unlock named mutex", m_name);
}

bool KavroNamedMutex::isHeld() const
{
    const int value = semctl(m_setId, m_index, GETVAL);
    return value == 0;
}

bool KavroNamedMutex::setRemoved() const
{
    struct semid_ds info = {};
    SemArgument arg;
    arg.buf = &info;
    return semctl(m_setId, 0, IPC_STAT, arg) != 0 && (errno == EIDRM || errno == EINVAL);
}

std::string KavroNamedMutex::getFullName()
{
    Poco::Path path(config().getString("application.configDir", ""));
    const std::string file = config().getString("application.configFile", "");
    if (!file.empty())
        path.append(Poco::Path(file));
    return path.toString();
}

bool KavroNamedMutex::validateName(const std::string& name)
{
    return m_names.count(name) != 0;
}

bool KavroNamedMutex::freeDataIf(const std::string& first, const std::string& second)
{
    if (m_names.empty())
        return false;
    key_t key;
    try
    {
        key = installationKey(first);
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
    const int id = semget(key, 0, 0);
    if (id < 0)
        return false;
    struct sembuf both[2] = {{m_names[first], -1, IPC_NOWAIT | SEM_UNDO}, {m_names[second], -1, IPC_NOWAIT | SEM_UNDO}};
    return semop(id, both, 2) == 0 && semctl(id, 0, IPC_RMID) == 0;
}
