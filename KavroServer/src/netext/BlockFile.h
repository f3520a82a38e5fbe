#pragma once

#include <Poco/Net/StreamSocket.h>

#include <cstdint>
#include <memory>

// A read-only copy of a block of bytes in an anonymous in-memory file, so that
// plain TCP sockets can be sent slices of the block with sendfile(2): the
// kernel then hands the file's pages to the socket instead of copying the
// bytes from user space on every send. The file is sealed against writes and
// resizing once filled, so pages still queued in a socket never change.
class BlockFile
{
public:
    // A file holding a copy of data[0, size); nullptr (and a debug log line)
    // where the kernel offers no sealed in-memory files.
    static std::unique_ptr<BlockFile> create(const char* data, int64_t size);

    ~BlockFile();
    BlockFile(const BlockFile&) = delete;
    BlockFile& operator=(const BlockFile&) = delete;

    // True when buffer[0, length) lies inside the block this file copies.
    bool holds(const char* buffer, int64_t length) const;

    // Sends buffer[0, length), a range of the block, on a connected blocking
    // socket from the file: loops until everything went out, like
    // StreamSocket::sendBytes, and throws the same exceptions as it does on a
    // failure (a send time-out, a reset, a closed peer). Returns the bytes
    // sent; -1 (nothing sent) when the socket does not take sendfile, and the
    // caller then writes the bytes itself. A peer that went away raises no
    // SIGPIPE only where the process ignores it (the server does).
    int64_t send(Poco::Net::StreamSocket& socket, const char* buffer, int64_t length) const;

    // send() on a socket that does not block: sends what the socket takes
    // now and returns its count, 0 when it takes nothing at the moment.
    int64_t sendAvailable(Poco::Net::StreamSocket& socket, const char* buffer, int64_t length) const;

    int descriptor() const { return m_fd; }

private:
    BlockFile(int fd, const char* data, int64_t size);

    int m_fd;
    const char* m_data;
    int64_t m_size;
};

// The file that copies the download block, when one was made (set once at
// start, before any connection is served).
const BlockFile* downloadBlockFile();
void setDownloadBlockFile(std::unique_ptr<BlockFile> file);

// Sends buffer[0, length) on socket: from the download block's file when the
// bytes are part of the block and the socket is plain TCP, otherwise (TLS, a
// buffer of its own, no file) with sendBytes(buffer, length, flags). Same
// result and exceptions as sendBytes on a blocking socket.
int sendBlockBytes(Poco::Net::StreamSocket& socket, const char* buffer, int length, int flags);

// The download block's file when buffer[0, length) lies in it and socket is
// plain TCP that has not refused sendfile; nullptr otherwise.
const BlockFile* blockFileFor(const Poco::Net::StreamSocket& socket, const char* buffer, int64_t length);
// Tells that a socket refused sendfile: later block bytes are copied.
void noteSendfileRefused();

// Raises the framework's exception for a failed socket call's error number,
// so that a failed sendfile reads the same as a failed send to the callers.
[[noreturn]] void throwSocketError(int error);
