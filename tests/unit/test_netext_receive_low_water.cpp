// A socket's low-water mark for reading is back at one byte however its
// owner ends (lowered, ended while raised, raised twice, refused), so the
// socket's next reader is told of a single byte.
#include "netext/deadlines/ReceiveLowWater.h"

#include "loopback_pair.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace
{
using namespace std::chrono_literals;

int lowWaterMark(int descriptor)
{
    int bytes = 0;
    socklen_t size = sizeof(bytes);
    EXPECT_EQ(::getsockopt(descriptor, SOL_SOCKET, SO_RCVLOWAT, &bytes, &size), 0);
    return bytes;
}

// Whether a poll reports the socket readable now (no wait).
bool reportedReadable(int descriptor)
{
    pollfd watched{descriptor, POLLIN, 0};
    return ::poll(&watched, 1, 0) == 1 && (watched.revents & POLLIN) != 0;
}

// Waits (bounded) until count bytes are queued for reading.
void awaitQueued(int descriptor, int count)
{
    int queued = 0;
    for (int i = 0; i < 500 && queued < count; ++i)
    {
        ASSERT_EQ(::ioctl(descriptor, FIONREAD, &queued), 0);
        if (queued < count)
            std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(queued, count);
}
} // namespace

TEST(ReceiveLowWater, EveryWayOutLeavesTheMarkAtOneByte)
{
    const struct
    {
        const char* name;
        // Runs while the owner lives, with the mark raised to 4.
        std::function<void(ReceiveLowWater&)> before;
    } exits[] = {
        {"lowered", [](ReceiveLowWater& mark) { mark.lower(); }},
        {"lowered twice", [](ReceiveLowWater& mark) { mark.lower(); mark.lower(); }},
        {"ended while raised", [](ReceiveLowWater&) {}},
        {"raised higher, then ended", [](ReceiveLowWater& mark) { EXPECT_TRUE(mark.raise(6)); }},
        {"a raise refused, then ended",
         [](ReceiveLowWater& mark) {
             EXPECT_FALSE(mark.raise(1));
             EXPECT_EQ(mark.bytes(), 4); // as it was
         }},
    };
    for (const auto& exit : exits)
    {
        SCOPED_TRACE(exit.name);
        LoopbackPair pair;
        const int descriptor = pair.client.impl()->sockfd();
        pair.server.sendBytes("x", 1);
        awaitQueued(descriptor, 1);
        {
            ReceiveLowWater mark(descriptor);
            ASSERT_TRUE(mark.raise(4));
            EXPECT_EQ(mark.bytes(), 4);
            // (That one byte of four is not reported readable now is not
            // checked: while TCP memory is short, as other tests on the host
            // may make it, the kernel reports bytes below the mark.)
            EXPECT_EQ(lowWaterMark(descriptor), 4);
            exit.before(mark);
        }
        EXPECT_EQ(lowWaterMark(descriptor), 1);
        EXPECT_TRUE(reportedReadable(descriptor));
        char byte = 0;
        EXPECT_EQ(pair.client.receiveBytes(&byte, 1), 1);
    }
}

TEST(ReceiveLowWater, RaisedAtOnceAndRefusedWithoutEffect)
{
    LoopbackPair pair;
    const int descriptor = pair.client.impl()->sockfd();
    {
        const ReceiveLowWater mark(descriptor, 3);
        EXPECT_EQ(mark.bytes(), 3);
        EXPECT_EQ(lowWaterMark(descriptor), 3);
    }
    EXPECT_EQ(lowWaterMark(descriptor), 1);
    // One byte or none is no raise; a socket that refuses leaves it as it was.
    for (const int bytes : {1, 0, -5})
    {
        ReceiveLowWater mark(descriptor);
        EXPECT_FALSE(mark.raise(bytes)) << bytes;
        EXPECT_EQ(mark.bytes(), 1);
    }
    ReceiveLowWater closed(-1);
    EXPECT_FALSE(closed.raise(4));
    EXPECT_EQ(closed.bytes(), 1);
    EXPECT_EQ(lowWaterMark(descriptor), 1);
}
