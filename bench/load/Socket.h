// A connected or listening socket that closes itself, with the few blocking
// operations the load client needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

typedef struct ssl_st SSL;

namespace kavro_load
{
class Socket
{
public:
    Socket() = default;
    explicit Socket(int fd);
    ~Socket();
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // TCP connection to host:port (IPv4 text), optionally from a given local
    // address (any address of 127.0.0.0/8 works on loopback); inside TLS
    // when the client TLS is switched on (ClientTls.h).
    // receiveBuffer > 0 fixes the socket's receive buffer (SO_RCVBUF) before
    // connecting, instead of the kernel's automatic sizing.
    static Socket connectTcp(const std::string& host, uint16_t port, const std::string& source = "",
                             int receiveBuffer = 0);
    // connectTcp() without waiting, plain TCP only: the connect is under way
    // when it returns; call finishConnect() once the socket is writable.
    static Socket startConnectTcp(const std::string& host, uint16_t port, int receiveBuffer = 0);
    // After startConnectTcp(), once the socket is writable: throws when the
    // connect failed; the socket blocks again.
    void finishConnect();
    // UDP socket connected to host:port.
    static Socket connectUdp(const std::string& host, uint16_t port);
    // Listening TCP socket on host:port (port 0: any free port).
    static Socket listenTcp(const std::string& host, uint16_t port, int backlog);

    int fd() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    void close();
    uint16_t localPort() const;
    void setNoDelay();
    void setReceiveTimeout(double seconds);

    void sendAll(const void* data, std::size_t length);
    void sendAll(const std::string& text) { sendAll(text.data(), text.size()); }
    // One receive: bytes read, 0 at end of stream; throws on errors.
    std::size_t receiveSome(void* buffer, std::size_t length);

private:
    struct SslFree
    {
        void operator()(SSL* ssl) const;
    };
    void startTls();

    int m_fd = -1;
    std::unique_ptr<SSL, SslFree> m_ssl;
};

// Reads lines ending in "\n" from a socket; keeps what follows a line for the
// next call.
class LineReader
{
public:
    explicit LineReader(Socket& socket) : m_socket(socket) {}
    // The line without its "\n"; throws when the peer closes first.
    std::string readLine(std::size_t limit = 65536);

private:
    Socket& m_socket;
    std::string m_buffer;
};

// Raises the soft open-file limit to the hard limit.
void raiseOpenFileLimit();
} // namespace kavro_load
