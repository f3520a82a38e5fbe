/*
 * Default socket behaviour: VPN detection by interface name, the string form of write, an empty
 * interface info, and storage of the binding and the transfer flags for subclasses to read.
 */
#include "KavroSuite/ISocket.h"

namespace Kavro {

bool ISocket::InterfaceInfo::isVpn() const {
    // The match is by substring anywhere in the name, so "utun3" and "ppp0" both count as VPN.
    static const char* const kVpnMarks[] = {"tun", "ppp", "tap", "ipsec"};
    for (const char* mark : kVpnMarks) {
        if (name.find(mark) != std::string::npos) {
            return true;
        }
    }
    return false;
}

bool ISocket::InterfaceInfo::operator==(const InterfaceInfo& other) const {
    return ip == other.ip && name == other.name;
}

bool ISocket::InterfaceInfo::operator!=(const InterfaceInfo& other) const { return !(*this == other); }

ISocket::ISocket() : m_binding(Config::Binding::None, std::string()), m_transferFlags(0) {}

ISocket::~ISocket() = default;

// This form never applies the transfer flags.
OpResult<long> ISocket::write(const std::string& text, bool eagainIsNoError) {
    return write(text.data(), text.size(), eagainIsNoError, false);
}

// Every field empty means unknown, for sockets that cannot tell their interface.
ISocket::InterfaceInfo ISocket::interfaceInfo() { return InterfaceInfo(); }

void ISocket::setBinding(const Config::Binding& binding) {
    m_binding.type = binding.type;
    m_binding.value = binding.value;
}

void ISocket::setTransferFlags(uint8_t flags) { m_transferFlags = flags; }

}  // namespace Kavro
