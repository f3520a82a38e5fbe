// Whether the kernel tells a peer's receive window: asked of a socket that
// has not connected, as the server does at start, the answer follows the
// kernel's version (the field came with Linux 5.4).
#include "netext/deadlines/OfferedWindow.h"

#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <utility>

#include <sys/utsname.h>

TEST(OfferedWindow, TheKernelTellsTheWindowFromLinux54OnAndOnlyOfATcpSocket)
{
    utsname system{};
    ASSERT_EQ(0, ::uname(&system));
    int major = 0;
    int minor = 0;
    ASSERT_EQ(2, std::sscanf(system.release, "%d.%d", &major, &minor)) << system.release;
    const bool since54 = std::make_pair(major, minor) >= std::make_pair(5, 4);

    const Poco::Net::StreamSocket unconnected(Poco::Net::SocketAddress::IPv4);
    const std::optional<bool> tells = tellsOfferedWindow(unconnected.impl()->sockfd());
    ASSERT_TRUE(tells.has_value()) << "no TCP_INFO for a TCP socket";
    EXPECT_EQ(*tells, since54) << system.release;

    const Poco::Net::DatagramSocket datagrams(Poco::Net::SocketAddress::IPv4);
    EXPECT_FALSE(tellsOfferedWindow(datagrams.impl()->sockfd()).has_value());
    EXPECT_FALSE(tellsOfferedWindow(-1).has_value());
}
