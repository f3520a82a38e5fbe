/*
 * Wraps an owned descriptor and an optional OpenSSL connection. close() frees the SSL object
 * before the descriptor, and moves hand both over, leaving -1 behind. connectTcp connects while
 * blocking and starts TLS whenever clientTlsContext() returns a context. startConnectTcp instead
 * begins a non-blocking connect whose outcome finishConnect reads before switching back to
 * blocking mode. sendAll and receiveSome take the TLS path when m_ssl is set, and LineReader
 * builds lines from receiveSome.
 */
#include "Socket.h"

#include "ClientTls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace kavro_load
{
namespace
{
std::runtime_error systemError(const std::string& what)
{
    // Reads errno at the moment it is built, so it must come right after the failing call.
    return std::runtime_error(what + ": " + std::strerror(errno));
}

sockaddr_in ipv4Address(const std::string& host, uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // Only dotted IPv4 literals are accepted; a host name such as "localhost" throws.
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
        throw std::invalid_argument("not an IPv4 address: " + host);
    return address;
}
} // namespace

Socket::Socket(int fd) : m_fd(fd) {}

Socket::~Socket()
{
    close();
}

// The source's descriptor becomes -1 so its destructor closes nothing, and the SSL handle moves
// with it.
Socket::Socket(Socket&& other) noexcept : m_fd(other.m_fd), m_ssl(std::move(other.m_ssl))
{
    other.m_fd = -1;
}

void Socket::SslFree::operator()(SSL* ssl) const
{
    SSL_free(ssl);
}

Socket& Socket::operator=(Socket&& other) noexcept
{
    // Without this check, moving into oneself would close one's own descriptor.
    if (this != &other)
    {
        close();
        m_fd = other.m_fd;
        m_ssl = std::move(other.m_ssl);
        other.m_fd = -1;
    }
    return *this;
}

// Can be called repeatedly: the second call finds -1 and an empty handle.
void Socket::close()
{
    m_ssl.reset();
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

Socket Socket::connectTcp(const std::string& host, uint16_t port, const std::string& source, int receiveBuffer)
{
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid())
        throw systemError("socket");
    // Set before connect because the kernel fixes the TCP window scale during the handshake.
    if (receiveBuffer > 0 &&
        ::setsockopt(socket.m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0)
        throw systemError("SO_RCVBUF");
    if (!source.empty())
    {
        // Port 0 lets the kernel pick the local port, while the local address is fixed.
        const sockaddr_in local = ipv4Address(source, 0);
        if (::bind(socket.m_fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
            throw systemError("bind " + source);
    }
    const sockaddr_in remote = ipv4Address(host, port);
    if (::connect(socket.m_fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0)
        throw systemError("connect " + host + ":" + std::to_string(port));
    // Every connection made here speaks TLS when a client context exists, but startConnectTcp's
    // connections never do.
    if (clientTlsContext())
        socket.startTls();
    return socket;
}

Socket Socket::startConnectTcp(const std::string& host, uint16_t port, int receiveBuffer)
{
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid())
        throw systemError("socket");
    if (receiveBuffer > 0 &&
        ::setsockopt(socket.m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0)
        throw systemError("SO_RCVBUF");
    const sockaddr_in remote = ipv4Address(host, port);
    // EINPROGRESS means the connect is still under way, so the socket is returned before it is
    // connected.
    if (::connect(socket.m_fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0 && errno != EINPROGRESS)
        throw systemError("connect " + host + ":" + std::to_string(port));
    return socket;
}

void Socket::finishConnect()
{
    int error = 0;
    socklen_t length = sizeof error;
    // SO_ERROR also reads 0 while a connect is still in progress, so this must be called only
    // after the socket reports writable.
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        throw systemError("SO_ERROR");
    if (error != 0)
    {
        // Setting errno lets systemError name the real connect failure.
        errno = error;
        throw systemError("connect");
    }
    const int flags = ::fcntl(m_fd, F_GETFL);
    // Clears O_NONBLOCK so that later sendAll and receiveSome calls block.
    if (flags < 0 || ::fcntl(m_fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        throw systemError("fcntl");
}

void Socket::startTls()
{
    m_ssl.reset(SSL_new(clientTlsContext()));
    if (!m_ssl || SSL_set_fd(m_ssl.get(), m_fd) != 1)
        throw std::runtime_error("SSL_new failed");
    // On the blocking socket, SSL_connect returns only when the handshake is done or has failed.
    // The message comes from OpenSSL's error queue.
    if (SSL_connect(m_ssl.get()) != 1)
    {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        throw std::runtime_error(std::string("TLS handshake failed: ") + text);
    }
}

Socket Socket::connectUdp(const std::string& host, uint16_t port)
{
    Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!socket.valid())
        throw systemError("socket");
    const sockaddr_in remote = ipv4Address(host, port);
    // Connecting a datagram socket sets its default peer and filters incoming datagrams to that
    // peer.
    if (::connect(socket.m_fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0)
        throw systemError("connect udp " + host + ":" + std::to_string(port));
    return socket;
}

Socket Socket::listenTcp(const std::string& host, uint16_t port, int backlog)
{
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid())
        throw systemError("socket");
    const int on = 1;
    ::setsockopt(socket.m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in local = ipv4Address(host, port);
    if (::bind(socket.m_fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        throw systemError("bind " + host + ":" + std::to_string(port));
    if (::listen(socket.m_fd, backlog) != 0)
        throw systemError("listen");
    return socket;
}

// Shows the port the kernel chose after a bind to port 0.
uint16_t Socket::localPort() const
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
        throw systemError("getsockname");
    return ntohs(local.sin_port);
}

void Socket::setNoDelay()
{
    const int on = 1;
    if (::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        throw systemError("TCP_NODELAY");
}

void Socket::setReceiveTimeout(double seconds)
{
    timeval timeout{};
    // Splits fractional seconds: 2.5 gives 2 s and 500000 µs. A timed-out receive then fails with
    // EAGAIN, which receiveSome reports as "recv: timed out".
    timeout.tv_sec = static_cast<time_t>(seconds);
    timeout.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(timeout.tv_sec)) * 1e6);
    if (::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
        throw systemError("SO_RCVTIMEO");
}

void Socket::sendAll(const void* data, std::size_t length)
{
    const char* next = static_cast<const char*>(data);
    if (m_ssl)
    {
        // Loops until every byte is written, however many bytes each write accepts.
        while (length > 0)
        {
            std::size_t written = 0;
            if (SSL_write_ex(m_ssl.get(), next, length, &written) != 1)
                throw std::runtime_error("TLS send failed");
            next += written;
            length -= written;
        }
        return;
    }
    while (length > 0)
    {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // signal, and EINTR is retried.
        const ssize_t sent = ::send(m_fd, next, length, MSG_NOSIGNAL);
        if (sent < 0)
        {
            if (errno == EINTR)
                continue;
            throw systemError("send");
        }
        next += sent;
        length -= static_cast<std::size_t>(sent);
    }
}

std::size_t Socket::receiveSome(void* buffer, std::size_t length)
{
    if (m_ssl)
    {
        std::size_t received = 0;
        // Clearing errno and the error queue first lets a SYSCALL error with neither set be read
        // as the peer closing without close_notify, which returns 0 like a clean close.
        errno = 0;
        ERR_clear_error();
        if (SSL_read_ex(m_ssl.get(), buffer, length, &received) == 1)
            return received;
        const int error = SSL_get_error(m_ssl.get(), 0);
        if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0))
            return 0;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            throw std::runtime_error("recv: timed out");
        throw std::runtime_error("TLS receive failed");
    }
    for (;;)
    {
        // Returns up to length bytes; 0 means the peer closed.
        const ssize_t received = ::recv(m_fd, buffer, length, 0);
        if (received >= 0)
            return static_cast<std::size_t>(received);
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            throw std::runtime_error("recv: timed out");
        throw systemError("recv");
    }
}

// Returns the text before the next line feed, without it and with any '\r' kept, and buffers the
// bytes after it for the next call. The limit is checked only before a receive, so a line may
// exceed it by up to 4096 bytes when its end arrives in that receive.
std::string LineReader::readLine(std::size_t limit)
{
    for (;;)
    {
        const std::size_t end = m_buffer.find('\n');
        if (end != std::string::npos)
        {
            std::string line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            return line;
        }
        if (m_buffer.size() > limit)
            throw std::runtime_error("line longer than " + std::to_string(limit) + " bytes");
        char chunk[4096];
        const std::size_t received = m_socket.receiveSome(chunk, sizeof chunk);
        if (received == 0)
            throw std::runtime_error("connection closed before a line end");
        m_buffer.append(chunk, received);
    }
}

void raiseOpenFileLimit()
{
    rlimit limit{};
    // Raises the soft open-file limit to the hard limit. A failing setrlimit is ignored.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max)
    {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}
} // namespace kavro_load
