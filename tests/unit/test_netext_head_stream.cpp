// The stream a download's head is written to before its body goes out raw:
// the head leaves whole and in order, also when it is longer than the
// stream's buffer, and a sync with nothing buffered writes nothing.
#include "netext/httpserver/KavroHTTPHeaderOutputStream.h"
#include "netext/httpserver/KavroHTTPServerSession.h"

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <string>

namespace
{
std::string readExactly(Poco::Net::StreamSocket& socket, std::size_t count)
{
    socket.setReceiveTimeout(Poco::Timespan(5, 0));
    std::string data(count, '\0');
    std::size_t got = 0;
    while (got < count)
    {
        const int n = socket.receiveBytes(&data[got], static_cast<int>(count - got));
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    return data;
}
} // namespace

TEST(HeadStream, HeadsShorterAndLongerThanTheBufferLeaveWholeAndInOrder)
{
    Poco::Net::ServerSocket listener(Poco::Net::SocketAddress("127.0.0.1", 0));
    Poco::Net::StreamSocket client(listener.address());
    KavroHTTPServerSession session(listener.acceptConnection(), new Poco::Net::HTTPServerParams);

    for (const std::size_t lines : {1u, 60u, 400u}) // about 40 bytes, 2.6 KiB and 17 KiB
    {
        std::string head = "HTTP/1.1 200 OK\r\n";
        for (std::size_t i = 0; i < lines; ++i)
            head += "X-Line-" + std::to_string(i) + ": " + std::string(30, static_cast<char>('a' + i % 26)) + "\r\n";
        head += "\r\n";

        KavroHTTPHeaderOutputStream stream(session);
        stream << head;
        EXPECT_EQ(stream.sync(), 0) << lines;
        EXPECT_EQ(stream.sync(), 0) << lines; // nothing left to send
        EXPECT_TRUE(stream.good()) << lines;
        EXPECT_EQ(readExactly(client, head.size()), head) << lines;
    }
}
