/*
 * Serves the download block from a sealed in-memory file, so that sends of ranges of it can use
 * sendfile instead of copying through user space. create copies the caller's buffer into a memfd
 * and seals it; setDownloadBlockFile installs the process-wide instance, and downloadBlockFile
 * reads it. sendBlockBytes asks blockFileFor whether the socket is plain, the range lies inside
 * the block and sendfile has not been refused; if so it sends with sendfile, and otherwise, or on
 * refusal, it falls back to socket.sendBytes. Errors are thrown through the framework's socket
 * exception mapping.
 */
#include "netext/BlockFile.h"

#include <Poco/Bugcheck.h>
#include <Poco/Logger.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketImpl.h>

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

namespace
{
Poco::Logger& logger()
{
    return Poco::Logger::get("BlockFile");
}

// The framework's mapping of an error number to its socket exceptions, so
// that a failed sendfile reads the same as a failed send to the callers.
struct SocketErrors : Poco::Net::SocketImpl
{
    using Poco::Net::SocketImpl::error;
};

// Once set, this stays set for the rest of the process.
std::atomic<bool> s_sendfileRefused{false};

std::unique_ptr<BlockFile>& downloadFileSlot()
{
    // Owns the installed file; readers go through s_downloadFile instead.
    static std::unique_ptr<BlockFile> file;
    return file;
}

std::atomic<const BlockFile*> s_downloadFile{nullptr};

bool writeAll(int fd, const char* data, int64_t size)
{
    int64_t done = 0;
    while (done < size)
    {
        // write may take only part of the data, so the loop repeats; EINTR is retried, while 0 or
        // another error fails the fill.
        const ssize_t n = ::write(fd, data + done, static_cast<size_t>(size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}
} // namespace

std::unique_ptr<BlockFile> BlockFile::create(const char* data, int64_t size)
{
    // Null means downloads copy the block.
    if (data == nullptr || size <= 0)
        return nullptr;
    // MFD_ALLOW_SEALING is needed for the F_ADD_SEALS below, and MFD_CLOEXEC keeps the descriptor
    // out of child programs.
    const int fd = ::memfd_create("download-block", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
    {
        poco_debug_f1(logger(), "No in-memory file for the download block (errno %d): downloads copy it", errno);
        return nullptr;
    }
    // The descriptor is wrapped before filling, so each failing return closes it through the
    // destructor.
    std::unique_ptr<BlockFile> file(new BlockFile(fd, data, size));
    // The seals fix the size and forbid writes, and F_SEAL_SEAL forbids any later change of the
    // seals.
    if (!writeAll(fd, data, size) || ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    {
        poco_debug_f1(logger(), "Could not fill and seal the download block's file (errno %d): downloads copy it",
                      errno);
        return nullptr;
    }
    return file;
}

// The file holds a copy made at create time; m_data keeps only the caller's address, to test
// ranges and to map pointers to file offsets.
BlockFile::BlockFile(int fd, const char* data, int64_t size) : m_fd(fd), m_data(data), m_size(size)
{
}

BlockFile::~BlockFile()
{
    ::close(m_fd);
}

bool BlockFile::holds(const char* buffer, int64_t length) const
{
    // Compared as addresses: the buffer may be any pointer.
    const auto begin = reinterpret_cast<std::uintptr_t>(m_data);
    const auto at = reinterpret_cast<std::uintptr_t>(buffer);
    // The offset is subtracted instead of adding at + length, so nothing overflows. With m_data at
    // 1000 and m_size 100, buffer 1040 with length 60 passes, but length 61 fails.
    return length >= 0 && at >= begin && at - begin <= static_cast<std::uintptr_t>(m_size) &&
           static_cast<std::uintptr_t>(length) <= static_cast<std::uintptr_t>(m_size) - (at - begin);
}

int64_t BlockFile::send(Poco::Net::StreamSocket& socket, const char* buffer, int64_t length) const
{
    poco_assert(holds(buffer, length));
    off_t offset = static_cast<off_t>(buffer - m_data);
    int64_t sent = 0;
    while (sent < length)
    {
        // sendfile advances offset itself, so the next call continues where this one ended.
        const ssize_t n = ::sendfile(socket.impl()->sockfd(), m_fd, &offset, static_cast<size_t>(length - sent));
        if (n > 0)
        {
            sent += n;
            continue;
        }
        if (n == 0)
            break; // the file ended: cannot happen for a range of the block
        const int error = errno;
        if (error == EINTR)
            continue;
        // Refusal is reported only before any byte went out, because the fallback resends the
        // whole range and would repeat bytes after a partial send.
        if (sent == 0 && (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP))
            return -1;
        // A send time-out fails the whole call even after a part went, as
        // sendBytes does: callers that count on every byte stop there.
        throwSocketError(error);
    }
    return sent;
}

int64_t BlockFile::sendAvailable(Poco::Net::StreamSocket& socket, const char* buffer, int64_t length) const
{
    poco_assert(holds(buffer, length));
    off_t offset = static_cast<off_t>(buffer - m_data);
    for (;;)
    {
        // One call: it may send fewer than length bytes, and 0 on EAGAIN means the socket buffer
        // is full.
        const ssize_t n = ::sendfile(socket.impl()->sockfd(), m_fd, &offset, static_cast<size_t>(length));
        if (n >= 0)
            return n;
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK)
            return 0;
        if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP)
            return -1;
        // Only EINTR repeats the call.
        if (error != EINTR)
            throwSocketError(error);
    }
}

const BlockFile* downloadBlockFile()
{
    return s_downloadFile.load(std::memory_order_acquire);
}

void setDownloadBlockFile(std::unique_ptr<BlockFile> file)
{
    // The pointer is cleared before the slot is replaced, and the replacement destroys the old
    // file.
    s_downloadFile.store(nullptr, std::memory_order_release);
    downloadFileSlot() = std::move(file);
    s_downloadFile.store(downloadFileSlot().get(), std::memory_order_release);
}

const BlockFile* blockFileFor(const Poco::Net::StreamSocket& socket, const char* buffer, int64_t length)
{
    const BlockFile* const file = downloadBlockFile();
    // A secure socket encrypts in user space, so sendfile's raw bytes would bypass it.
    if (file == nullptr || length <= 0 || s_sendfileRefused.load(std::memory_order_relaxed) || socket.secure() ||
        !file->holds(buffer, length))
        return nullptr;
    return file;
}

void noteSendfileRefused()
{
    // The exchange makes only the first refusal write the log line.
    if (!s_sendfileRefused.exchange(true))
    {
        poco_debug(logger(), "Sockets refuse sendfile: downloads copy the block from now on");
    }
}

int sendBlockBytes(Poco::Net::StreamSocket& socket, const char* buffer, int length, int flags)
{
    if (const BlockFile* const file = blockFileFor(socket, buffer, length))
    {
        const int64_t sent = file->send(socket, buffer, length);
        if (sent >= 0)
            return static_cast<int>(sent);
        // After a refusal this same call still sends the data, by copying.
        noteSendfileRefused();
    }
    return socket.sendBytes(buffer, length, flags);
}

void throwSocketError(int error)
{
    // SocketImpl::error maps the error number to the framework's network exception and throws it.
    SocketErrors::error(error);
    // error() always throws; this keeps the promise of [[noreturn]] visible.
    throw Poco::Net::NetException("socket error", error);
}
