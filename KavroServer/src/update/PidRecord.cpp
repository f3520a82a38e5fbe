/*
 * Implements PidRecord on POSIX shared memory objects named "/" followed by the record name. The
 * constructor creates or opens the object, narrows its mode, sizes it to four bytes and writes the
 * ID, unlinking the object if any step fails. read opens the object read-only and treats every
 * failure as 0.
 */
#include "update/PidRecord.h"

#include <Poco/Exception.h>

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
std::string objectName(const std::string& name)
{
    return "/" + name;
}

class Descriptor
{
public:
    // Closes the descriptor on every exit path, including the throws.
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};
} // namespace

PidRecord::PidRecord(const std::string& name, int pid) : m_name(name)
{
    const Descriptor fd(shm_open(objectName(name).c_str(), O_CREAT | O_RDWR, S_IRUSR | S_IWUSR));
    if (fd.get() < 0)
        throw Poco::SystemException("cannot create shared memory object", name);
    // A record left by a killed owner keeps its old mode; ours is 0600.
    const int32_t value = pid;
    // The steps are chained with ||, so the first failure skips the rest. For example, pid 4242 is
    // written as one int32_t at offset 0.
    if (fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0 || ftruncate(fd.get(), sizeof(value)) != 0 ||
        pwrite(fd.get(), &value, sizeof(value), 0) != static_cast<ssize_t>(sizeof(value)))
    {
        shm_unlink(objectName(name).c_str());
        throw Poco::SystemException("cannot write shared memory object", name);
    }
}

PidRecord::~PidRecord()
{
    remove(m_name);
}

void PidRecord::remove(const std::string& name)
{
    shm_unlink(objectName(name).c_str());
}

int PidRecord::read(const std::string& name)
{
    const Descriptor fd(shm_open(objectName(name).c_str(), O_RDONLY, 0));
    if (fd.get() < 0)
        return 0;
    int32_t value = 0;
    // A short read, as from an object not yet written, also gives 0.
    if (pread(fd.get(), &value, sizeof(value), 0) != static_cast<ssize_t>(sizeof(value)))
        return 0;
    return value;
}
