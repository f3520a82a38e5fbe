#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "KavroSuite/Error.h"
#include "KavroSuite/ISocket.h"
#include "KavroSuite/Posix/SocketApi.h"
#include "KavroSuite/ResolvedAddresses.h"

namespace Kavro {
namespace Posix {

// A TCP client socket over the socket-call table: connect with a time-out, optional
// binding to a device or local address, buffer sizes and transfer flags. The descriptor is
// shut down by close() and released exactly once, by the destructor.
class Socket : public ISocket {
public:
    Socket(boost::shared_ptr<SocketApi> socketApi, boost::shared_ptr<const ResolvedAddresses> addresses,
           uint16_t port, uint8_t timeoutSeconds, int sendBufferSize, int receiveBufferSize);
    // Adopts a connected descriptor and switches it to blocking mode.
    Socket(boost::shared_ptr<SocketApi> socketApi, int descriptor);
    ~Socket() override;

    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    using ISocket::write;

    std::string getHost() const override;
    uint16_t getPort() const override;
    bool isInitialized() const override;
    bool isConnected() const override;
    OpResult<int> open() override;
    OpResult<long> read(void* buffer, uint64_t length, bool eagainIsNoError,
                        bool useTransferFlags) override;
    OpResult<long> write(const void* data, uint64_t length, bool eagainIsNoError,
                         bool useTransferFlags) override;
    InterfaceInfo interfaceInfo() override;
    void close() override;
    int getfd() const override;

    // Sets SO_SNDBUF or SO_RCVBUF when the size is 0 or more; otherwise does nothing and
    // returns 0.
    virtual int setBufferSize(int descriptor, int option, int size);

    bool setBlockingMode(bool blocking);

    // Longest transfer one read or write call asks for: larger counts are clamped.
    static constexpr uint64_t kMaxTransferLength = 2147483647u;

protected:
    OpResult<int> bindToDevice();
    OpResult<int> connect();
    // Connect time-out in seconds (3 when none was given).
    int effectiveTimeoutSeconds() const;
    OpResult<int> failOpen(const std::string& message);

    boost::shared_ptr<SocketApi> m_socketApi;
    boost::shared_ptr<const ResolvedAddresses> m_addresses;
    uint16_t m_port;
    int m_fd;
    uint8_t m_timeoutSeconds;
    int m_sendBufferSize;
    int m_receiveBufferSize;
    std::atomic<bool> m_connected;
    std::atomic<bool> m_closed;
    bool m_emulatedKernel;

private:
    OpResult<int> bindToAddress(const std::string& address);
    OpResult<int> waitForConnect();
    void markConnected();
};

}  // namespace Posix
}  // namespace Kavro
