#pragma once

#include <cstdint>
#include <string>

#include "KavroSuite/ConfigBinding.h"
#include "KavroSuite/Error.h"

namespace Kavro {

// A socket of the library. Expected failures come back as failed results; nothing throws.
class ISocket {
public:
    // Local interface that carries the socket's traffic; an empty text means unknown.
    class InterfaceInfo {
    public:
        std::string ip;       // numeric local address
        std::string name;     // interface name
        std::string macaddr;  // "02:AA:BB:CC:DD:0E"

        // True when the name contains "tun", "ppp", "tap" or "ipsec".
        bool isVpn() const;
        // Equal address and name (the hardware address is not compared).
        bool operator==(const InterfaceInfo& other) const;
        bool operator!=(const InterfaceInfo& other) const;
    };

    // Transfer flag bits.
    static constexpr uint8_t kTransferWaitAll = 1;   // reads wait for the full length
    static constexpr uint8_t kTransferDiscard = 2;   // reads discard the data
    static constexpr uint8_t kTransferMore = 4;      // writes announce more data
    static constexpr uint8_t kTransferNoDelay = 8;   // TCP_NODELAY set at open

    ISocket();
    virtual ~ISocket();

    virtual std::string getHost() const = 0;
    virtual uint16_t getPort() const = 0;
    virtual bool isInitialized() const = 0;
    virtual bool isConnected() const = 0;
    virtual OpResult<int> open() = 0;
    virtual OpResult<long> read(void* buffer, uint64_t length, bool eagainIsNoError,
                                bool useTransferFlags) = 0;
    virtual OpResult<long> write(const void* data, uint64_t length, bool eagainIsNoError,
                                 bool useTransferFlags) = 0;
    virtual OpResult<long> write(const std::string& text, bool eagainIsNoError);
    virtual InterfaceInfo interfaceInfo();
    virtual void setBinding(const Config::Binding& binding);
    virtual void setTransferFlags(uint8_t flags);
    virtual void close() = 0;
    virtual int getfd() const = 0;

protected:
    Config::Binding m_binding;
    uint8_t m_transferFlags;
};

}  // namespace Kavro
