#pragma once

#include <map>
#include <string>
#include <vector>

// A mutex shared between processes: one semaphore of a System V semaphore
// set. Every named mutex of an installation lives in the same set, found
// through a key made from the path of the configuration file in use, so that
// processes started with the same configuration file share their mutexes.
// The kernel undoes a holder's operations when it exits, so a dead holder
// releases its mutexes at once.
//
// The mutexes serialise processes, not threads: every thread of one process
// shares the process's undo record.
class KavroNamedMutex
{
public:
    // Registers the names; the i-th name gets semaphore number i. Called once,
    // before any mutex is made.
    static void init(const std::vector<std::string>& names);

    // Opens the installation's set, creating it when needed. Throws
    // Poco::SystemException when the set can be neither opened nor created.
    explicit KavroNamedMutex(const std::string& name);

    KavroNamedMutex(const KavroNamedMutex&) = delete;
    KavroNamedMutex& operator=(const KavroNamedMutex&) = delete;

    void lock();
    // True when the mutex was taken; false when another process holds it (or
    // on any other failure).
    bool tryLock();
    // Only a holder unlocks: unlocking a free mutex would raise it above 1.
    void unlock();

    // Whether some process holds the mutex, read without taking it: a probe
    // never makes another process's try-lock fail. A set that no longer
    // exists holds nothing.
    bool isHeld() const;
    // Whether the set this mutex was opened in has been removed since.
    bool setRemoved() const;

    const std::string& name() const { return m_name; }

    // The file whose identity makes the set's key: the configuration file in
    // use, or the configuration directory when there is none.
    static std::string getFullName();
    static bool validateName(const std::string& name);
    // Removes the set when both named mutexes are free (tested atomically);
    // true when it was removed.
    static bool freeDataIf(const std::string& first, const std::string& second);

private:
    void open();
    // One operation on this mutex's semaphore; retries once on a set that was
    // removed meanwhile. Returns 0 or the failing errno.
    int operate(short op, short flags);

    std::string m_name;
    int m_setId = -1;
    unsigned char m_index = 0;

    static std::map<std::string, unsigned char> m_names;
};
