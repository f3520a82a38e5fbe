// The line reader and peek over a loopback TCP connection.
#include "netext/linereader/KavroDialogSocket.h"
#include "netext/sockets/SocketPeek.h"

#include <Poco/Exception.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace
{
// A connected pair: the client end and the accepted (server) end, with
// receive time-outs as a safety bound for every blocking read.
class LineReader : public ::testing::Test
{
protected:
    // The listener is needed only until the one connection is accepted.
    LineReader()
    {
        Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
        client.connect(listener.address());
        server = listener.acceptConnection();
        server.setReceiveTimeout(Poco::Timespan(10, 0));
        client.setReceiveTimeout(Poco::Timespan(10, 0));
    }

    void send(const std::string& bytes)
    {
        ASSERT_EQ(client.sendBytes(bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
    }

    Poco::Net::StreamSocket client;
    Poco::Net::StreamSocket server;
};

TEST_F(LineReader, PeekLeavesTheBytesForTheNextReceive)
{
    send("HI\n");
    char peeked[7] = {};
    // Returns the 3 available bytes without taking them, so the receive below still sees them.
    ASSERT_EQ(SocketPeek::peekBytes(server, peeked, 7, 0), 3);
    EXPECT_EQ(std::string(peeked, 3), "HI\n");
    char taken[7] = {};
    ASSERT_EQ(server.receiveBytes(taken, 7), 3);
    EXPECT_EQ(std::string(taken, 3), "HI\n");
}

TEST_F(LineReader, PeekReturnsZeroWhenThePeerClosed)
{
    // Shutting down the client's sending side ends the stream at the server end, and peek reports
    // that as 0.
    client.shutdownSend();
    char peeked[7];
    EXPECT_EQ(SocketPeek::peekBytes(server, peeked, 7, 0), 0);
}

TEST_F(LineReader, LineEndsAreTakenAndTheirLengthReported)
{
    // CR LF, lone LF and lone CR each end a line; the text after a lone CR
    // stays for the next read.
    send("abc\r\ndef\nghi\rx");
    KavroDialogSocket reader(server);
    std::string line;
    ASSERT_TRUE(reader.receiveMessage(line));
    EXPECT_EQ(line, "abc");
    // lastLineEndLength is 2 for CR LF and 1 for a lone LF or a lone CR.
    EXPECT_EQ(reader.lastLineEndLength(), 2);
    ASSERT_TRUE(reader.receiveMessage(line));
    EXPECT_EQ(line, "def");
    EXPECT_EQ(reader.lastLineEndLength(), 1);
    ASSERT_TRUE(reader.receiveMessage(line));
    EXPECT_EQ(line, "ghi");
    EXPECT_EQ(reader.lastLineEndLength(), 1);
    // The 'x' after the lone CR is still buffered and comes out next.
    EXPECT_EQ(reader.get(), 'x');
}

TEST_F(LineReader, CarriageReturnAtTheEndOfASegmentWaitsForTheLineFeed)
{
    send("abc\r");
    KavroDialogSocket reader(server);
    // Let the reader take the first segment alone before the LF is sent.
    ASSERT_EQ(reader.peek(), 'a');
    auto pending = std::async(std::launch::async, [&reader] {
        std::string line;
        const bool complete = reader.receiveMessage(line);
        return std::make_pair(complete, line);
    });
    // Gives the reader time to reach the CR before the LF is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    send("\nxyz\n");
    const auto result = pending.get();
    EXPECT_TRUE(result.first);
    EXPECT_EQ(result.second, "abc");
    // The CR and the LF from the next segment count together as one 2-byte line end, so no empty
    // line appears between "abc" and "xyz".
    EXPECT_EQ(reader.lastLineEndLength(), 2);
    std::string next;
    ASSERT_TRUE(reader.receiveMessage(next));
    EXPECT_EQ(next, "xyz");
}

TEST_F(LineReader, LineOfTheLimitIsAcceptedAndOneMoreCharacterRaises)
{
    // A line of exactly MAX_MESSAGE_LENGTH characters is accepted. The next run of characters has
    // one more and no end.
    send(std::string(KavroDialogSocket::MAX_MESSAGE_LENGTH, 'a') + "\n");
    send(std::string(KavroDialogSocket::MAX_MESSAGE_LENGTH + 1, 'b'));
    KavroDialogSocket reader(server);
    std::string line;
    ASSERT_TRUE(reader.receiveMessage(line));
    EXPECT_EQ(line.size(), KavroDialogSocket::MAX_MESSAGE_LENGTH);
    try
    {
        reader.receiveMessage(line);
        // Runs only if receiveMessage did not throw.
        FAIL() << "a line of 4097 characters was accepted";
    }
    catch (const Poco::IOException& e)
    {
        EXPECT_EQ(e.message(), "Line too long");
    }
}

TEST_F(LineReader, LineWithoutEndBeforeTheStreamEndsIsIncomplete)
{
    send("partial");
    client.shutdownSend();
    KavroDialogSocket reader(server);
    std::string line;
    // false marks a line that never ended, but the text read before the stream ended is still
    // returned, with an end length of 0.
    EXPECT_FALSE(reader.receiveMessage(line));
    EXPECT_EQ(line, "partial");
    EXPECT_EQ(reader.lastLineEndLength(), 0);
}

TEST_F(LineReader, EndOfStreamIsReportedAgainAndAgain)
{
    client.shutdownSend();
    KavroDialogSocket reader(server);
    // The end of the stream comes back again on every call: EOF_CHAR from peek and get, and 0 from
    // raw reads and flushes.
    EXPECT_EQ(reader.peek(), KavroDialogSocket::EOF_CHAR);
    EXPECT_EQ(reader.peek(), KavroDialogSocket::EOF_CHAR);
    EXPECT_EQ(reader.get(), KavroDialogSocket::EOF_CHAR);
    char buffer[4];
    EXPECT_EQ(reader.receiveRawBytes(buffer, 4), 0);
    EXPECT_EQ(reader.flushBytes(4), 0);
}

TEST_F(LineReader, FlushDiscardsBufferedBytesWithoutReceivingMore)
{
    send(std::string(100, 'u'));
    KavroDialogSocket reader(server);
    ASSERT_EQ(reader.peek(), 'u');
    // The number of bytes that the one receive behind peek took, which may be fewer than 100 if
    // they arrived in parts.
    const int first = reader.buffered();
    ASSERT_GT(first, 0);
    // Arrives after the buffer was filled: not part of this flush.
    send(std::string(50, 'v'));
    // With bytes buffered, a flush drops only those and does not receive.
    EXPECT_EQ(reader.flushBytes(65535), first);
    EXPECT_EQ(reader.buffered(), 0);
    int rest = 0;
    // Later flushes receive straight from the socket until all 150 bytes are gone, and each one
    // must make progress.
    while (first + rest < 150)
    {
        const int n = reader.flushBytes(65535);
        ASSERT_GT(n, 0);
        rest += n;
    }
    EXPECT_EQ(first + rest, 150);
}

TEST_F(LineReader, FlushWithNothingBufferedReceivesOnceAtMostTheBufferSize)
{
    const int total = 200000;
    auto sender = std::async(std::launch::async, [this, total] { send(std::string(total, 'z')); });
    KavroDialogSocket reader(server);
    int flushed = 0;
    // The `steps` cap ends the loop if flushes stop making progress.
    for (int steps = 0; flushed < total && steps < total; ++steps)
    {
        // With nothing buffered, each flush does one receive of at most RECEIVE_BUFFER_SIZE bytes
        // and discards all of it.
        const int n = reader.flushBytes(KavroDialogSocket::RECEIVE_BUFFER_SIZE);
        ASSERT_GT(n, 0);
        ASSERT_LE(n, KavroDialogSocket::RECEIVE_BUFFER_SIZE);
        // One receive, taken whole: nothing is left over.
        EXPECT_EQ(reader.buffered(), 0);
        flushed += n;
    }
    sender.get();
    EXPECT_EQ(flushed, total);
}

TEST_F(LineReader, FlushTakesNoMoreThanAsked)
{
    send("0123456789");
    KavroDialogSocket reader(server);
    ASSERT_EQ(reader.peek(), '0');
    ASSERT_EQ(reader.buffered(), 10);
    EXPECT_EQ(reader.flushBytes(4), 4);
    EXPECT_EQ(reader.get(), '4');
}

TEST_F(LineReader, LargeFlushWithNothingBufferedDropsExactlyWhatWasAskedInTheKernel)
{
    // More than the buffer holds, then the next command right behind it.
    const int payload = 3 * 1024 * 1024 + 17;
    auto sender = std::async(std::launch::async, [this, payload] { send(std::string(payload, 'p') + "NEXT\n"); });
    KavroDialogSocket reader(server);
    int flushed = 0;
    for (int steps = 0; flushed < payload && steps < payload; ++steps)
    {
        // Asks only for what remains of the payload, so the flush never takes any of "NEXT\n".
        const int n = reader.flushBytes(payload - flushed);
        ASSERT_GT(n, 0);
        flushed += n;
    }
    sender.get();
    EXPECT_EQ(flushed, payload);
    std::string line;
    ASSERT_TRUE(reader.receiveMessage(line));
    EXPECT_EQ(line, "NEXT");
}

TEST_F(LineReader, LargeFlushReportsTheEndOfTheStreamAndTimeouts)
{
    KavroDialogSocket reader(server);
    // A 200 ms time-out makes a large flush with nothing to read throw, and after the shutdown the
    // same flush returns 0.
    server.setReceiveTimeout(Poco::Timespan(0, 200000));
    EXPECT_THROW(reader.flushBytes(1 << 20), Poco::TimeoutException);
    client.shutdownSend();
    EXPECT_EQ(reader.flushBytes(1 << 20), 0);
}

TEST_F(LineReader, RawReadsCopyBufferedBytesInOrder)
{
    send("hello world");
    KavroDialogSocket reader(server);
    ASSERT_EQ(reader.peek(), 'h');
    char buffer[64] = {};
    // Takes 5 of the 11 buffered bytes, and the next read returns only the 6 left, not 64.
    ASSERT_EQ(reader.receiveRawBytes(buffer, 5), 5);
    EXPECT_EQ(std::string(buffer, 5), "hello");
    ASSERT_EQ(reader.receiveRawBytes(buffer, 64), 6);
    EXPECT_EQ(std::string(buffer, 6), " world");
}

TEST_F(LineReader, CopyAndAssignmentStartWithAnEmptyBuffer)
{
    send("abcdef");
    KavroDialogSocket reader(server);
    ASSERT_EQ(reader.peek(), 'a');
    ASSERT_GT(reader.buffered(), 0);
    // Copying and assigning leave the new reader with an empty buffer, while the original keeps
    // its bytes.
    KavroDialogSocket copy(reader);
    EXPECT_EQ(copy.buffered(), 0);
    KavroDialogSocket assigned;
    assigned = reader;
    EXPECT_EQ(assigned.buffered(), 0);
    // The original keeps its bytes.
    EXPECT_EQ(reader.get(), 'a');
}

TEST_F(LineReader, ReceiveTimeoutRaisesAndLeavesTheBufferEmpty)
{
    server.setReceiveTimeout(Poco::Timespan(0, 50000));
    KavroDialogSocket reader(server);
    // A time-out throws and leaves nothing buffered, so a later get works once data arrives and
    // the time-out is longer again.
    EXPECT_THROW(reader.peek(), Poco::TimeoutException);
    EXPECT_EQ(reader.buffered(), 0);
    send("k");
    server.setReceiveTimeout(Poco::Timespan(10, 0));
    EXPECT_EQ(reader.get(), 'k');
}
} // namespace
