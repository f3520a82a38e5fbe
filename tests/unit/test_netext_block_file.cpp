// Sending slices of a block from its sealed in-memory copy with sendfile:
// the bytes on the wire, the fall-back to copying, and failures that must
// read the same as those of a plain send.
#include "netext/BlockFile.h"

#include <Poco/Exception.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include "loopback_pair.h"

#include <csignal>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <typeinfo>

#include <fcntl.h>
#include <unistd.h>

namespace
{
// A block of bytes that differ from their neighbours, so that a slice sent
// from a wrong offset shows.
std::string makeBlock(std::size_t size)
{
    return patternedBytes(size);
}

using Pair = LoopbackPair;

// Receives exactly n bytes in small pieces, so the sender meets full buffers
// and sendfile sends part of a range at a time.
std::future<std::string> receiveExactly(Poco::Net::StreamSocket& socket, std::size_t n)
{
    return std::async(std::launch::async, [&socket, n] {
        std::string data;
        char piece[4096];
        while (data.size() < n)
        {
            const int got = socket.receiveBytes(piece, static_cast<int>(std::min(sizeof piece, n - data.size())));
            if (got <= 0)
                break;
            data.append(piece, static_cast<std::size_t>(got));
        }
        return data;
    });
}

// SIGPIPE ignored while a test writes to a closed peer, as in the server.
class IgnoreSigpipe
{
public:
    IgnoreSigpipe() : m_previous(std::signal(SIGPIPE, SIG_IGN)) {}
    ~IgnoreSigpipe() { std::signal(SIGPIPE, m_previous); }

private:
    void (*m_previous)(int);
};

// Installs a download block file for one test and removes it afterwards.
class InstalledBlockFile
{
public:
    explicit InstalledBlockFile(const std::string& block)
    {
        setDownloadBlockFile(BlockFile::create(block.data(), static_cast<int64_t>(block.size())));
    }
    ~InstalledBlockFile() { setDownloadBlockFile(nullptr); }
};

constexpr std::size_t kBlockSize = 3 * 1048576 + 17;
} // namespace

TEST(BlockFile, HoldsExactlyTheRangesInsideTheBlock)
{
    const std::string block = makeBlock(1000);
    const auto file = BlockFile::create(block.data(), static_cast<int64_t>(block.size()));
    ASSERT_TRUE(file);
    const std::string copy = block;
    struct Case
    {
        const char* buffer;
        int64_t length;
        bool held;
    };
    const Case cases[] = {
        {block.data(), 1000, true},       {block.data(), 0, true},         {block.data() + 999, 1, true},
        {block.data() + 1000, 0, true},   {block.data() + 999, 2, false},  {block.data() + 1, 1000, false},
        {block.data() - 1, 1, false},     {copy.data(), 10, false},        {block.data(), -1, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.held, file->holds(c.buffer, c.length)) << (c.buffer - block.data()) << " + " << c.length;
}

TEST(BlockFile, FileIsSealedAgainstWrites)
{
    const std::string block = makeBlock(4096);
    const auto file = BlockFile::create(block.data(), static_cast<int64_t>(block.size()));
    ASSERT_TRUE(file);
    EXPECT_LT(::pwrite(file->descriptor(), "x", 1, 0), 0);
    EXPECT_NE(0, ::ftruncate(file->descriptor(), 10));
    const int seals = ::fcntl(file->descriptor(), F_GET_SEALS);
    EXPECT_EQ(F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL, seals);
}

TEST(BlockFile, SlicesArriveExactlyAsTheBlockHoldsThem)
{
    const std::string block = makeBlock(kBlockSize);
    const auto file = BlockFile::create(block.data(), static_cast<int64_t>(block.size()));
    ASSERT_TRUE(file);
    struct Case
    {
        std::size_t offset;
        std::size_t length;
    };
    // Whole block (far more than the socket buffers hold: sent in parts),
    // first and last byte, a middle range, the tail.
    const Case cases[] = {{0, kBlockSize}, {0, 1}, {kBlockSize - 1, 1}, {12345, 1048576 + 3}, {kBlockSize - 9, 9}};
    Pair pair(65536, 65536);
    for (const Case& c : cases)
    {
        auto received = receiveExactly(pair.client, c.length);
        EXPECT_EQ(static_cast<int64_t>(c.length),
                  file->send(pair.server, block.data() + c.offset, static_cast<int64_t>(c.length)));
        EXPECT_TRUE(received.get() == block.substr(c.offset, c.length)) << c.offset << " + " << c.length;
    }
}

TEST(BlockFile, SendBlockBytesUsesTheFileOnlyForTheBlocksOwnBytes)
{
    const std::string block = makeBlock(kBlockSize);
    InstalledBlockFile installed(block);
    ASSERT_NE(nullptr, downloadBlockFile());
    const std::string other = makeBlock(100000).substr(77);
    Pair pair;
    struct Case
    {
        const char* buffer;
        int length;
    };
    const Case cases[] = {{block.data() + 9, static_cast<int>(kBlockSize - 9)},
                          {other.data(), static_cast<int>(other.size())}};
    for (const Case& c : cases)
    {
        auto received = receiveExactly(pair.client, static_cast<std::size_t>(c.length));
        EXPECT_EQ(c.length, sendBlockBytes(pair.server, c.buffer, c.length, 0));
        EXPECT_TRUE(received.get() == std::string(c.buffer, static_cast<std::size_t>(c.length)));
    }
}

TEST(BlockFile, FailuresThrowWhatAPlainSendThrows)
{
    IgnoreSigpipe ignore;
    const std::string block = makeBlock(kBlockSize);
    const auto file = BlockFile::create(block.data(), static_cast<int64_t>(block.size()));
    ASSERT_TRUE(file);
    const auto failure = [](const std::function<void()>& send) -> std::string {
        // The exception's class, or "no exception".
        try
        {
            send();
        }
        catch (const Poco::Exception& e)
        {
            return typeid(e).name();
        }
        return "no exception";
    };
    const std::function<void(Poco::Net::StreamSocket&)> fromFile = [&](Poco::Net::StreamSocket& s) {
        file->send(s, block.data(), static_cast<int64_t>(block.size()));
    };
    const std::function<void(Poco::Net::StreamSocket&)> copying = [&](Poco::Net::StreamSocket& s) {
        s.sendBytes(block.data(), static_cast<int>(block.size()));
    };

    // A peer that stops reading: the send time-out ends the call, even after
    // a part of the range went out.
    std::string timedOut[2];
    for (int i = 0; i < 2; ++i)
    {
        Pair pair(16384, 16384);
        pair.server.setSendTimeout(Poco::Timespan(0, 200000));
        timedOut[i] = failure([&] { (i == 0 ? fromFile : copying)(pair.server); });
    }
    EXPECT_EQ(timedOut[1], timedOut[0]);
    EXPECT_NE("no exception", timedOut[0]);

    // A peer that closes in the middle of a download: the reset or the
    // broken pipe (which of them depends on timing) ends the send.
    Pair pair(16384, 16384);
    char first[1000];
    std::future<void> closer = std::async(std::launch::async, [&] {
        pair.client.receiveBytes(first, sizeof first);
        pair.client.close();
    });
    bool threw = false;
    try
    {
        for (int round = 0; round < 50; ++round) // a few sends until the reset shows
            fromFile(pair.server);
    }
    catch (const Poco::IOException&)
    {
        threw = true;
    }
    closer.get();
    EXPECT_TRUE(threw);
}
