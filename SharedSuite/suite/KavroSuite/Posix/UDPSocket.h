#pragma once

#include "KavroSuite/Posix/Socket.h"

namespace Kavro {
namespace Posix {

// A datagram socket toward the destination's current address and port. open() sends
// nothing and does not connect; interfaceInfo() connects it to learn the local interface.
class UDPSocket : public Socket {
public:
    UDPSocket(boost::shared_ptr<SocketApi> socketApi,
              boost::shared_ptr<const ResolvedAddresses> addresses, uint16_t port);

    using Socket::write;

    OpResult<int> open() override;
    OpResult<long> read(void* buffer, uint64_t length, bool eagainIsNoError,
                        bool useTransferFlags) override;
    OpResult<long> write(const void* data, uint64_t length, bool eagainIsNoError,
                         bool useTransferFlags) override;

private:
    sockaddr_storage m_destination;
    socklen_t m_destinationLength;
};

}  // namespace Posix
}  // namespace Kavro
