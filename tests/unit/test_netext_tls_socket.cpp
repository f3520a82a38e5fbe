// The server side TLS socket of the test ports: peeking keeps the decrypted
// bytes, readiness counts them, and the handshake has one overall limit.
#include "netext/KavroSecureStreamSocketImpl.h"
#include "netext/SocketPeek.h"
#include "tls_test_support.h"

#include <Poco/Exception.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace
{
class TlsSocketTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pki.ok);
        ASSERT_TRUE(pki.makeServerCertificate("server", "localhost"));
        serverContext = new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, pki.keyFile("server"),
                                               pki.certFile("server"), "", Poco::Net::Context::VERIFY_NONE);
        clientContext = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, "", Poco::Net::Context::VERIFY_NONE);
    }

    Poco::Net::StreamSocket acceptPlain(Poco::Timespan receiveTimeout)
    {
        Poco::Net::StreamSocket accepted = listener.acceptConnection();
        accepted.setReceiveTimeout(receiveTimeout);
        accepted.setSendTimeout(Poco::Timespan(5, 0));
        return accepted;
    }

    tls_test::TestPki pki;
    Poco::Net::Context::Ptr serverContext;
    Poco::Net::Context::Ptr clientContext;
    Poco::Net::ServerSocket listener{Poco::Net::SocketAddress("127.0.0.1", 0)};
};
} // namespace

TEST_F(TlsSocketTest, PeekKeepsDecryptedBytesAndReadinessCountsThem)
{
    auto client = std::async(std::launch::async, [this] {
        Poco::Net::SecureStreamSocket socket(listener.address(), clientContext);
        socket.sendBytes("HI\n", 3);
        char reply[2] = {};
        socket.setReceiveTimeout(Poco::Timespan(10, 0));
        const int n = socket.receiveBytes(reply, 2);
        return std::string(reply, static_cast<std::size_t>(std::max(n, 0)));
    });
    Poco::Net::StreamSocket secure = KavroSecureStreamSocket::accept(acceptPlain(Poco::Timespan(10, 0)), serverContext);

    char head[7] = {};
    EXPECT_EQ(SocketPeek::peekBytes(secure, head, 7, 0), 3);
    EXPECT_EQ(std::string(head, 3), "HI\n");
    // A second peek sees the same bytes; a one-byte peek sees the first.
    EXPECT_EQ(SocketPeek::peekBytes(secure, head, 1, 0), 1);
    EXPECT_EQ(head[0], 'H');
    // The bytes are in memory, not on the descriptor: readiness must say so.
    EXPECT_EQ(secure.available(), 3);
    EXPECT_TRUE(secure.poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ));

    char line[16] = {};
    EXPECT_EQ(secure.receiveBytes(line, 2), 2);
    EXPECT_EQ(secure.receiveBytes(line + 2, sizeof line - 2), 1);
    EXPECT_EQ(std::string(line), "HI\n");
    EXPECT_EQ(secure.available(), 0);
    EXPECT_FALSE(secure.poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ));

    secure.sendBytes("OK", 2);
    EXPECT_EQ(client.get(), "OK");
}

TEST_F(TlsSocketTest, TricklingHandshakeEndsAtTheReceiveTimeOut)
{
    std::atomic<bool> stop{false};
    std::thread trickler([this, &stop] {
        Poco::Net::StreamSocket raw(listener.address());
        // A TLS record header, then one byte at a time: each wait of the
        // handshake sees data, only the overall limit can end it.
        const unsigned char start[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
        raw.sendBytes(start, sizeof start);
        for (int i = 0; i < 40 && !stop; ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const unsigned char zero = 0;
            try
            {
                raw.sendBytes(&zero, 1);
            }
            catch (const Poco::Exception&)
            {
                break;
            }
        }
    });
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_THROW(KavroSecureStreamSocket::accept(acceptPlain(Poco::Timespan(1, 0)), serverContext),
                 Poco::TimeoutException);
    // Liveness: the trickle would go on for 8 s.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(6));
    stop = true;
    trickler.join();
}

TEST_F(TlsSocketTest, FailedHandshakeIsReported)
{
    std::thread talker([this] {
        Poco::Net::StreamSocket raw(listener.address());
        // A ClientHello of length 0: refused at once.
        const std::string junk("\x16\x03\x01\x00\x04\x01\x00\x00\x00", 9);
        raw.sendBytes(junk.data(), static_cast<int>(junk.size()));
        char byte;
        raw.setReceiveTimeout(Poco::Timespan(5, 0));
        try
        {
            raw.receiveBytes(&byte, 1);
        }
        catch (const Poco::Exception&)
        {
        }
    });
    Poco::Net::StreamSocket accepted = acceptPlain(Poco::Timespan(5, 0));
    EXPECT_THROW(
        {
            try
            {
                KavroSecureStreamSocket::accept(accepted, serverContext);
            }
            catch (const Poco::TimeoutException&)
            {
                ADD_FAILURE() << "a broken handshake must fail, not time out";
                throw;
            }
        },
        Poco::Exception);
    accepted.close();
    talker.join();
}
