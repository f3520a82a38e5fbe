// The receives of a request head end within the receive time-out of its
// first byte however the bytes trickle in (plain and TLS, one record per
// byte), and the time-out is the socket's own again afterwards; a peek for
// more first bytes waits for them, ends with the stream, or fails at the
// time-out.
#include "netext/deadlines/HeadReceiveTimeout.h"
#include "netext/tls/KavroSecureStreamSocketImpl.h"
#include "netext/sockets/KavroServerSocket.h"
#include "netext/sockets/SocketPeek.h"
#include "tls_test_support.h"

#include <Poco/Exception.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace
{
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Poco::Timespan RECEIVE_TIMEOUT(1, 0);

// Sends one byte (over TLS, one record) every pause until stopped, for at
// most count bytes.
class Trickle
{
public:
    Trickle(std::function<void(const char*)> send, std::chrono::milliseconds pause, int count)
        : m_thread([this, send, pause, count] {
              for (int i = 0; i < count && !m_stop; ++i)
              {
                  send("x");
                  std::this_thread::sleep_for(pause);
              }
          })
    {
    }
    ~Trickle()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Receives under a head's bound until a receive fails: how long that took,
// in milliseconds.
long long receiveUntilTimeout(Poco::Net::StreamSocket& socket)
{
    const Clock::time_point begun = Clock::now();
    const HeadReceiveTimeout bound(socket, begun, std::chrono::milliseconds(RECEIVE_TIMEOUT.totalMilliseconds()));
    char buffer[16];
    // Bounded: the trickle stops long before this many bytes.
    for (int i = 0; i < 200; ++i)
    {
        try
        {
            if (socket.receiveBytes(buffer, sizeof buffer) <= 0)
                break;
        }
        catch (const Poco::TimeoutException& e)
        {
            EXPECT_TRUE(bound.late(&e));
            return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count();
        }
    }
    ADD_FAILURE() << "no receive failed";
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count();
}

struct PlainPair
{
    KavroServerSocket listener;
    Poco::Net::StreamSocket client;
    Poco::Net::StreamSocket accepted;

    PlainPair()
    {
        listener.bind(Poco::Net::SocketAddress("127.0.0.1", 0), true, false);
        listener.listen(4);
        client.connect(listener.address());
        client.setNoDelay(true);
        accepted = listener.acceptConnection();
        accepted.setReceiveTimeout(RECEIVE_TIMEOUT);
    }
};

class HeadReceiveTest : public tls_test::LoopbackTlsTest
{
protected:
    void SetUp() override
    {
        LoopbackTlsTest::SetUp();
        KavroSecureStreamSocketImpl::prepareContext(serverContext);
    }

    // A TLS pair over an accepted socket of the server's own kind.
    void connectTls(PlainPair& plain, Poco::Net::SecureStreamSocket& client, Poco::Net::StreamSocket& server)
    {
        std::thread handshake([&] {
            client = Poco::Net::SecureStreamSocket::attach(plain.client, clientContext);
            client.completeHandshake();
        });
        server = KavroSecureStreamSocket::accept(plain.accepted, serverContext);
        handshake.join();
        client.setNoDelay(true);
    }
};
} // namespace

TEST_F(HeadReceiveTest, ATrickledHeadFailsAtTheTimeOutFromItsFirstByteAndTheTimeOutIsBackAfter)
{
    // A byte every 200 ms satisfies each receive on its own; only the head's
    // deadline ends the reads, at one time-out (1 s) from the first byte.
    // Without it the reads last as long as the trickle (8 s) and a time-out
    // after it: bounded at 5 s, which leaves a loaded machine 4 s to wake
    // the reader and still fails that fault.
    {
        SCOPED_TRACE("plain");
        PlainPair pair;
        const Trickle trickle([&](const char* byte) { pair.client.sendBytes(byte, 1); }, 200ms, 40);
        const long long took = receiveUntilTimeout(pair.accepted);
        EXPECT_GE(took, 950);
        EXPECT_LT(took, 5000) << "each receive had the whole time-out again";
        EXPECT_EQ(pair.accepted.getReceiveTimeout().totalMilliseconds(), RECEIVE_TIMEOUT.totalMilliseconds());
    }
    {
        SCOPED_TRACE("TLS, a record per byte");
        PlainPair pair;
        Poco::Net::SecureStreamSocket client;
        Poco::Net::StreamSocket server;
        connectTls(pair, client, server);
        const Trickle trickle([&](const char* byte) { client.sendBytes(byte, 1); }, 200ms, 40);
        const long long took = receiveUntilTimeout(server);
        EXPECT_GE(took, 950);
        EXPECT_LT(took, 5000) << "each receive had the whole time-out again";
        EXPECT_EQ(server.getReceiveTimeout().totalMilliseconds(), RECEIVE_TIMEOUT.totalMilliseconds());
    }
}

TEST_F(HeadReceiveTest, PeekingForMoreFirstBytesWaitsForThemOrTheEndOrTheTimeOut)
{
    const auto write = [](PlainPair& pair, Poco::Net::SecureStreamSocket* tls, const std::string& bytes) {
        if (tls)
            tls->sendBytes(bytes.data(), static_cast<int>(bytes.size()));
        else
            pair.client.sendBytes(bytes.data(), static_cast<int>(bytes.size()));
    };
    for (const bool secure : {false, true})
    {
        SCOPED_TRACE(secure ? "TLS" : "plain");
        PlainPair pair;
        Poco::Net::SecureStreamSocket client;
        Poco::Net::StreamSocket server = pair.accepted;
        if (secure)
            connectTls(pair, client, server);
        Poco::Net::SecureStreamSocket* const tls = secure ? &client : nullptr;

        write(pair, tls, "G");
        char head[8] = {};
        ASSERT_EQ(SocketPeek::peekBytes(server, head, 8, 0), 1);
        std::thread later([&] {
            std::this_thread::sleep_for(100ms);
            write(pair, tls, "ET /");
        });
        const int more = SocketPeek::peekMore(server, head, 8, 1);
        later.join();
        ASSERT_GT(more, 1);
        EXPECT_EQ(std::string(head, static_cast<std::size_t>(more)), std::string("GET /").substr(0, more));
        // Nothing was taken: a receive reads from the first byte.
        int have = more;
        if (have < 5)
            have = SocketPeek::peekMore(server, head, 8, have);
        ASSERT_EQ(have, 5);

        // Nothing more within the time-out.
        server.setReceiveTimeout(Poco::Timespan(0, 300000));
        EXPECT_THROW(SocketPeek::peekMore(server, head, 8, have), Poco::TimeoutException);

        // The end of the stream: what there is, no more.
        if (tls)
            client.shutdown();
        else
            pair.client.shutdownSend();
        server.setReceiveTimeout(RECEIVE_TIMEOUT);
        EXPECT_LE(SocketPeek::peekMore(server, head, 8, have), have);
        char all[16] = {};
        ASSERT_EQ(server.receiveBytes(all, sizeof all), 5);
        EXPECT_EQ(std::string(all, 5), "GET /");
    }
}
