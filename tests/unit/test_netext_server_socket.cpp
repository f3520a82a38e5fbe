// The listening socket of the TCP servers: accepted connections carry their
// addresses from the accept and keep answering with them.
#include "netext/KavroServerSocket.h"
#include "netext/KnownAddressSocketImpl.h"

#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <ostream>

namespace
{
struct Family
{
    const char* name;
    const char* loopback;
};

void PrintTo(const Family& family, std::ostream* out)
{
    *out << family.name;
}

class ServerSocketTest : public ::testing::TestWithParam<Family>
{
};

TEST_P(ServerSocketTest, AcceptedConnectionKnowsBothAddressesAfterThePeerHasGone)
{
    KavroServerSocket listener;
    const Poco::Net::SocketAddress wanted(GetParam().loopback, 0);
    try
    {
        if (wanted.family() == Poco::Net::SocketAddress::IPv6)
            listener.bind6(wanted, true, false, true);
        else
            listener.bind(wanted, true, false);
    }
    catch (const Poco::Net::NetException& e)
    {
        GTEST_SKIP() << GetParam().name << " loopback is not available: " << e.displayText();
    }
    listener.listen(4);

    Poco::Net::StreamSocket client;
    client.connect(listener.address());
    Poco::Net::SocketAddress peer;
    Poco::Net::StreamSocket accepted = listener.acceptConnection(peer);

    ASSERT_NE(dynamic_cast<KnownAddressSocketImpl*>(accepted.impl()), nullptr);
    EXPECT_EQ(peer, client.address());
    EXPECT_EQ(accepted.peerAddress(), client.address());
    EXPECT_EQ(accepted.address(), listener.address());

    // Both ends gone: the addresses are still those of the connection.
    const Poco::Net::SocketAddress clientAddress = client.address();
    client.close();
    ::shutdown(accepted.impl()->sockfd(), SHUT_RDWR);
    EXPECT_EQ(accepted.peerAddress(), clientAddress);
    EXPECT_EQ(accepted.address(), listener.address());
}

INSTANTIATE_TEST_SUITE_P(Families, ServerSocketTest,
                         ::testing::Values(Family{"IPv4", "127.0.0.1"}, Family{"IPv6", "::1"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServerSocket, AcceptOnAClosedListenerRaisesTheFrameworkException)
{
    KavroServerSocket listener;
    EXPECT_THROW(listener.acceptConnection(), Poco::Net::InvalidSocketException);
}
} // namespace
