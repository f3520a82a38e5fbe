// The listening socket of the TCP servers: accepted connections carry their
// addresses from the accept and keep answering with them; they take arrived
// bytes ahead of their reader for the keep-alive loop and know when their
// send queue is short without asking the kernel.
#include "netext/sockets/KavroServerSocket.h"
#include "netext/sockets/KnownAddressSocketImpl.h"

#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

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
// One accepted connection of a listener on 127.0.0.1.
struct AcceptedPair
{
    KavroServerSocket listener;
    Poco::Net::StreamSocket client;
    Poco::Net::StreamSocket accepted;

    AcceptedPair()
    {
        listener.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
        listener.listen(4);
        client.connect(listener.address());
        accepted = listener.acceptConnection();
        accepted.setReceiveTimeout(Poco::Timespan(5, 0));
    }

    KnownAddressSocketImpl& impl() { return dynamic_cast<KnownAddressSocketImpl&>(*accepted.impl()); }

    // Waits (bounded) until the accepted side has bytes to read.
    bool readable() { return accepted.poll(Poco::Timespan(5, 0), Poco::Net::Socket::SELECT_READ); }
};

TEST(ServerSocket, ArrivedBytesAreTakenAheadAndEveryReceiveDrainsThemFirst)
{
    AcceptedPair pair;
    EXPECT_EQ(pair.impl().receiveArrived(64), -1) << "nothing has arrived";

    pair.client.sendBytes("GET / HTTP/1.1\r\n", 16);
    ASSERT_TRUE(pair.readable());
    ASSERT_EQ(pair.impl().receiveArrived(8), 8);
    EXPECT_EQ(pair.impl().arrived(), "GET / HT");
    // Taken ahead, the bytes still count as readable and come first, also to a peek.
    EXPECT_TRUE(pair.readable());
    char buffer[64];
    ASSERT_EQ(pair.accepted.receiveBytes(buffer, 3, MSG_PEEK), 3);
    EXPECT_EQ(std::string(buffer, 3), "GET");
    ASSERT_EQ(pair.accepted.receiveBytes(buffer, 5), 5);
    EXPECT_EQ(std::string(buffer, 5), "GET /");
    ASSERT_EQ(pair.accepted.receiveBytes(buffer, sizeof(buffer)), 3);
    EXPECT_EQ(std::string(buffer, 3), " HT");
    ASSERT_EQ(pair.accepted.receiveBytes(buffer, sizeof(buffer)), 8);
    EXPECT_EQ(std::string(buffer, 8), "TP/1.1\r\n");

    pair.client.close();
    ASSERT_TRUE(pair.readable());
    EXPECT_EQ(pair.impl().receiveArrived(64), 0) << "the peer closed";
}

TEST(ServerSocket, SendQueueIsAskedForOnlyWhenWhatWasSentCouldExceedTheLimit)
{
    AcceptedPair pair;
    EXPECT_TRUE(pair.impl().sendQueueWithin(100)) << "nothing sent yet";

    // The peer reads nothing: fill its receive queue and our send queue.
    pair.accepted.setBlocking(false);
    const std::string block(64 * 1024, 'z');
    for (int i = 0; i < 1000; ++i)
    {
        try
        {
            if (pair.accepted.sendBytes(block.data(), static_cast<int>(block.size())) <= 0)
                break;
        }
        catch (const Poco::Exception&)
        {
            break; // would block
        }
    }
    pair.accepted.setBlocking(true);
    EXPECT_FALSE(pair.impl().sendQueueWithin(4096));

    // Once the peer has read everything, the kernel's answer lowers the bound again.
    pair.client.setBlocking(false);
    char buffer[64 * 1024];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool drained = false;
    while (!drained && std::chrono::steady_clock::now() < deadline)
    {
        try
        {
            while (pair.client.receiveBytes(buffer, sizeof(buffer)) > 0)
            {
            }
        }
        catch (const Poco::Exception&)
        {
            // would block: the sender may still have bytes on their way
        }
        drained = pair.impl().sendQueueWithin(0);
        if (!drained)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(drained);
    pair.accepted.sendBytes("ok", 2);
    EXPECT_TRUE(pair.impl().sendQueueWithin(2)) << "two bytes sent since the queue was seen empty";

    // Bytes sent past the socket (a body the loop sent) leave the bound unknown until asked.
    pair.impl().forgetSendQueue();
    EXPECT_TRUE(pair.impl().sendQueueWithin(4096)) << "asked: the queue holds at most two bytes";
}
} // namespace
