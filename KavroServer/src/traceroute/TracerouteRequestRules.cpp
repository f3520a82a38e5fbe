#include "traceroute/TracerouteRequestRules.h"

#include <Poco/Dynamic/Var.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>

namespace
{
struct Range4
{
    uint32_t network;
    int prefix;
};

// Special-purpose IPv4 ranges: none of them is a public host.
const Range4 kSpecialIPv4[] = {
    {0x00000000, 8},  // "this network", unspecified
    {0x0A000000, 8},  // private
    {0x64400000, 10}, // shared address space
    {0x7F000000, 8},  // loopback
    {0xA9FE0000, 16}, // link-local
    {0xAC100000, 12}, // private
    {0xC0000000, 24}, // protocol assignments
    {0xC0000200, 24}, // documentation (TEST-NET-1)
    {0xC0586300, 24}, // 6to4 relay anycast
    {0xC0A80000, 16}, // private
    {0xC6120000, 15}, // benchmarking
    {0xC6336400, 24}, // documentation (TEST-NET-2)
    {0xCB007100, 24}, // documentation (TEST-NET-3)
    {0xE0000000, 4},  // multicast
    {0xF0000000, 4},  // reserved, and the limited broadcast
};

bool inRange(uint32_t address, const Range4& range)
{
    const uint32_t mask = range.prefix == 0 ? 0 : 0xFFFFFFFFu << (32 - range.prefix);
    return (address & mask) == range.network;
}

bool isPublicIPv4(uint32_t address)
{
    for (const Range4& range : kSpecialIPv4)
    {
        if (inRange(address, range))
            return false;
    }
    return true;
}

bool isPublicIPv6(const in6_addr& address)
{
    const uint8_t* b = address.s6_addr;
    // Only global unicast (2000::/3) can be public.
    if ((b[0] & 0xE0) != 0x20)
        return false;
    // 2001::/23 protocol assignments (Teredo among them) and 2001:db8::/32 documentation.
    if (b[0] == 0x20 && b[1] == 0x01 && (b[2] & 0xFE) == 0x00)
        return false;
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8)
        return false;
    // 2002::/16 6to4: judged by the IPv4 address it carries.
    if (b[0] == 0x20 && b[1] == 0x02)
        return isPublicIPv4((uint32_t(b[2]) << 24) | (uint32_t(b[3]) << 16) | (uint32_t(b[4]) << 8) | b[5]);
    return true;
}

bool isJsonObject(const std::string& text)
{
    try
    {
        Poco::JSON::Parser parser;
        const Poco::Dynamic::Var value = parser.parse(text);
        return value.type() == typeid(Poco::JSON::Object::Ptr);
    }
    catch (const Poco::Exception&)
    {
        return false;
    }
}
} // namespace

bool isPublicAddress(const std::string& numericHost)
{
    in_addr v4;
    if (inet_pton(AF_INET, numericHost.c_str(), &v4) == 1)
        return isPublicIPv4(ntohl(v4.s_addr));
    in6_addr v6;
    if (inet_pton(AF_INET6, numericHost.c_str(), &v6) == 1)
        return isPublicIPv6(v6);
    return false;
}

TracerouteRefusal checkRequestedTraceroute(const std::string& host, const std::string& customConfig,
                                           bool allowPrivateTargets)
{
    // inet_pton takes only the plain forms: no names, no shortened or hexadecimal IPv4
    // forms, no scope suffix.
    in_addr v4;
    in6_addr v6;
    if (host.find('\0') != std::string::npos ||
        (inet_pton(AF_INET, host.c_str(), &v4) != 1 && inet_pton(AF_INET6, host.c_str(), &v6) != 1))
        return TracerouteRefusal::NotNumeric;
    if (!allowPrivateTargets && !isPublicAddress(host))
        return TracerouteRefusal::NotPublic;
    if (customConfig.size() > kMaxCustomConfigBytes)
        return TracerouteRefusal::ConfigTooLarge;
    return TracerouteRefusal::None;
}

std::string customConfigToQueue(const std::string& customConfig)
{
    return isJsonObject(customConfig) ? customConfig : std::string();
}

const char* refusalText(TracerouteRefusal refusal)
{
    switch (refusal)
    {
    case TracerouteRefusal::None:
        return "accepted";
    case TracerouteRefusal::NotNumeric:
        return "the host is not a numeric address";
    case TracerouteRefusal::NotPublic:
        return "the address is not public";
    case TracerouteRefusal::ConfigTooLarge:
        return "the CONFIG text is too large";
    }
    return "refused";
}
