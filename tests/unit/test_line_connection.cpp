// A line-protocol connection run in process against the application object,
// for the effects on the shared server state that the wire does not show.
#include "app/KavroServer.h"
#include "connection/KavroServerConnection.h"

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

namespace
{
const std::string GUID_A = "aaaaaaaa-1111-2222-3333-444444444444";
const std::string GUID_B = "bbbbbbbb-1111-2222-3333-444444444444";

// Each test gets its own server object and a real loopback connection whose accepted end is run by
// KavroServerConnection on a background thread, so the test can talk over `client` and then read
// the shared totals and records on `server` directly.
class LineConnection : public ::testing::Test
{
protected:
    LineConnection()
    {
        // Called before the connection thread starts, so the connection never sees the server
        // without its download data.
        server->generateDownloadData();
        // Port 0 lets the system choose a free port. The listener exists only in the constructor,
        // because just the one accepted socket is needed.
        Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
        // The connect completes against the listen backlog, so connecting first and then accepting
        // on the same thread does not block.
        client.connect(listener.address());
        // The ten-second time-outs bound every blocking read and write, so a connection that stops
        // answering fails the test instead of hanging it.
        client.setReceiveTimeout(Poco::Timespan(10, 0));
        Poco::Net::StreamSocket accepted = listener.acceptConnection();
        accepted.setReceiveTimeout(Poco::Timespan(10, 0));
        accepted.setSendTimeout(Poco::Timespan(10, 0));
        // `accepted` is captured by value, so the socket outlives the constructor's scope. The
        // thread runs the whole connection until `run` returns, and the destructor waits for that.
        m_thread = std::thread([this, accepted] {
            const auto connection = KavroServerConnection::make(*server, accepted, "127.0.0.1", 4242,
                                                                boost::shared_ptr<ConnectionWrapper>());
            connection->run();
        });
    }

    // The destructor body runs before the members are destroyed, so the join finishes while
    // `server` still exists for the connection thread.
    ~LineConnection() override
    {
        // Closing the client ends the connection's reading, so the join that follows returns.
        client.close();
        finish();
    }

    // Waits until the connection object is gone.
    void finish()
    {
        // The joinable check lets a test call `finish` after QUIT and the destructor call it again
        // without error.
        if (m_thread.joinable())
            m_thread.join();
    }

    void send(const std::string& text)
    {
        // An ASSERT inside a void helper returns only from the helper, so the calling test goes on
        // after a short send.
        ASSERT_EQ(client.sendBytes(text.data(), static_cast<int>(text.size())), static_cast<int>(text.size()));
    }

    // Reading one byte at a time takes nothing past the LF from the socket. The result keeps its
    // LF, or holds whatever arrived before the peer closed; the 100000 cap stops an endless
    // stream.
    std::string line()
    {
        std::string text;
        char c = 0;
        while (text.size() < 100000 && client.receiveBytes(&c, 1) == 1)
        {
            text += c;
            if (c == '\n')
                break;
        }
        return text;
    }

    // Loops because one receive may return fewer bytes than asked, with each read capped at 1 MiB
    // (1 << 20). A result shorter than `count` means the peer closed.
    std::string exactly(std::size_t count)
    {
        std::string data(count, '\0');
        std::size_t got = 0;
        while (got < count)
        {
            const int n = client.receiveBytes(&data[got], static_cast<int>(std::min<std::size_t>(count - got, 1 << 20)));
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        data.resize(got);
        return data;
    }

    std::unique_ptr<KavroServer> server = std::make_unique<KavroServer>();
    Poco::Net::StreamSocket client;

private:
    std::thread m_thread;
};

TEST_F(LineConnection, DownloadCountsPayloadBytesAndOneUniqueTestPerSession)
{
    // The totals are read first and only the differences are checked, so counts that are already
    // present do not matter.
    const uint64_t downloaded = server->getTotalDownloadedBytes().total;
    const uint64_t uploaded = server->getTotalUploadedBytes().total;
    const int unique = server->getTotalUniqueTests();
    send("HI " + GUID_A + "\n");
    ASSERT_EQ(line().substr(0, 6), "HELLO ");
    send("DOWNLOAD 5000000\n");
    const std::string payload = exactly(5000000);
    ASSERT_EQ(payload.size(), 5000000u);
    EXPECT_EQ(payload.back(), '\n');
    // 5000000 bytes arrive, but the count rises by 4999999: the final LF is not counted as
    // payload.
    EXPECT_EQ(server->getTotalDownloadedBytes().total - downloaded, 4999999u);

    // The declared size of 1000 covers the 12-byte command line "UPLOAD 1000\n" plus the 988 bytes
    // after it: 12 + 988 = 1000.
    send("UPLOAD 1000\n" + std::string(988, 'u'));
    EXPECT_EQ(line().substr(0, 8), "OK 1000 ");
    // Only the 988 bytes after the command line are counted as uploaded.
    EXPECT_EQ(server->getTotalUploadedBytes().total - uploaded, 988u);
    // A download and an upload after one HI raise the unique count by one, not two.
    EXPECT_EQ(server->getTotalUniqueTests(), unique + 1);
}

TEST_F(LineConnection, AnonymousTransfersCountOneUnidentifiedTest)
{
    const int unidentified = server->getTotalUnidentifiedTests();
    send("DOWNLOAD 100\n");
    EXPECT_EQ(exactly(100).size(), 100u);
    // "UPLOAD 100\n" is 11 bytes, so 89 more make the declared 100.
    send("UPLOAD 100\n" + std::string(89, 'u'));
    EXPECT_EQ(line().substr(0, 7), "OK 100 ");
    // Without HI, the two transfers together count as one unidentified test.
    EXPECT_EQ(server->getTotalUnidentifiedTests(), unidentified + 1);
}

TEST_F(LineConnection, ReplacedPacketLossRecordIsClearedAndTheLastOneAtTheEnd)
{
    // Both commands go in one send. The first `line()` takes the HELLO reply unchecked, and the
    // second takes INITPLOSS's answer.
    send("HI " + GUID_A + "\nINITPLOSS\n");
    line();
    ASSERT_EQ(line(), "OK\n");
    // Probes are counted through the server object directly, because they do not travel on this
    // connection.
    server->incrementPacketsReceived(GUID_A, 1);
    ASSERT_EQ(server->getPacketLossResult(GUID_A).received, 1u);

    // A second HI with another GUID on the same connection, followed by a new INITPLOSS, replaces
    // the record for GUID_A.
    send("HI " + GUID_B + "\nINITPLOSS\n");
    line();
    ASSERT_EQ(line(), "OK\n");
    // The first record is gone: probes for it are no longer counted.
    server->incrementPacketsReceived(GUID_A, 2);
    EXPECT_EQ(server->getPacketLossResult(GUID_A).received, 0u);
    server->incrementPacketsReceived(GUID_B, 1);
    send("PLOSS\n");
    // Only the probe counted for GUID_B after the replacement shows in the reply.
    EXPECT_EQ(line(), "PLOSS 1 0 1\n");

    send("QUIT\n");
    // QUIT and then join make sure the connection has finished ending before the server state is
    // read.
    finish();
    server->incrementPacketsReceived(GUID_B, 2);
    // When the connection ends, its last record is cleared, so later probes for GUID_B are not
    // counted.
    EXPECT_EQ(server->getPacketLossResult(GUID_B).received, 0u);
}

TEST_F(LineConnection, EndingLeavesTheRecordAnotherConnectionOpenedSinceForTheSameGuid)
{
    send("HI " + GUID_A + "\nINITPLOSS\n");
    line();
    ASSERT_EQ(line(), "OK\n");
    // The client came back on a new connection with the same GUID before
    // this one ended.
    const uint64_t newer = server->createPacketLossResult(GUID_A);
    server->incrementPacketsReceived(GUID_A, 1);

    send("QUIT\n");
    finish();
    server->incrementPacketsReceived(GUID_A, 2);
    // Both probes for GUID_A were counted after the first connection ended, so that connection
    // cleared only its own record, not the newer one.
    EXPECT_EQ(server->getPacketLossResult(GUID_A).received, 2u);
    // Removes the record the test created itself, matched by the id it got back.
    server->clearPacketLossResult(GUID_A, newer);
}
} // namespace
