/*
 * Tests that LogstashChannel sends each log record as one UDP datagram to its configured log host.
 * Each test binds a Collector to a loopback port, points the channel's log host at that port and
 * compares the received payloads with the record texts. The channel opens on the first log call,
 * and later log host changes apply only after a close or an explicit open. The other tests cover
 * the default target, properties, oversized records, bad hosts with their retry pause, the retry
 * delay schedule and registration with the logging factory.
 */
#include <gtest/gtest.h>

#include "logging/LogstashChannel.h"
#include "logging_test_support.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/LoggingFactory.h>
#include <Poco/Message.h>
#include <Poco/Net/DNS.h>
#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/HostEntry.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/NumberFormatter.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Only the text reaches the datagram in these tests, so the source name and information priority
// are fixed.
Poco::Message record(const std::string& text) {
    return Poco::Message("test", text, Poco::Message::PRIO_INFORMATION);
}

// A collector on a loopback port that reads datagrams with a safety time-out.
class Collector {
public:
    // Port 0 lets the system choose a free port, which port() reads back. The five-second receive
    // time-out makes a missing datagram end the wait instead of hanging the test.
    Collector() : m_socket(Poco::Net::SocketAddress("127.0.0.1", 0)) {
        m_socket.setReceiveTimeout(Poco::Timespan(5, 0));
    }
    // Binds a fixed port, which throws when another socket already holds it.
    explicit Collector(Poco::UInt16 port) : m_socket(Poco::Net::SocketAddress("127.0.0.1", port)) {
        m_socket.setReceiveTimeout(Poco::Timespan(5, 0));
    }

    Poco::UInt16 port() const { return m_socket.address().port(); }
    std::string logHost() const { return "127.0.0.1:" + Poco::NumberFormatter::format(port()); }

    // The next datagram's payload, exactly as received.
    std::string receive() {
        // 70000 bytes is more than any UDP payload can carry, so a datagram is never cut short.
        // The 60000-byte record below depends on that.
        std::vector<char> buffer(70000);
        Poco::Net::SocketAddress sender;
        const int n = m_socket.receiveFrom(buffer.data(), static_cast<int>(buffer.size()), sender);
        // The length comes from n and not from a terminator, so embedded NUL bytes and a
        // zero-length datagram come back exactly.
        return std::string(buffer.data(), static_cast<std::size_t>(n));
    }

private:
    Poco::Net::DatagramSocket m_socket;
};

TEST(LoggingLogstashChannelTest, OneDatagramPerRecordWithExactlyTheMessageBytes) {
    Collector collector;
    Poco::AutoPtr<LogstashChannel> channel(new LogstashChannel);
    channel->setProperty(LogstashChannel::PROP_LOG_HOST, collector.logHost());

    // The length-10 constructor keeps the NUL byte. The empty text must still produce a
    // zero-length datagram, and 60000 bytes stays under the UDP limit.
    const std::vector<std::string> texts = {
        "hello",
        std::string("nul\0inside", 10),
        "line\nfeed\n",
        "{\"level\":\"warning\",\"message\":\"x\"}",
        "",
        std::string(60000, 'x'),
    };
    for (const std::string& text : texts) channel->log(record(text));
    // Comparing in order relies on loopback delivering datagrams in the order they were sent.
    for (const std::string& text : texts) EXPECT_EQ(text, collector.receive());
    EXPECT_EQ(0u, channel->droppedRecords());
}

TEST(LoggingLogstashChannelTest, ConcurrentLoggersEachGetTheirOwnDatagram) {
    Collector collector;
    Poco::AutoPtr<LogstashChannel> channel(new LogstashChannel);
    // The property is set by its string name here instead of through the constant.
    channel->setProperty("logHost", collector.logHost());
    const int kThreads = 4;
    const int kRecords = 25;
    std::set<std::string> expected;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        for (int n = 0; n < kRecords; ++n) expected.insert("thread " + std::to_string(t) + " record " + std::to_string(n));
        // channel is shared by reference and t is copied into each thread. 4 threads times 25
        // records gives 100 distinct texts.
        threads.emplace_back([&channel, t] {
            for (int n = 0; n < kRecords; ++n)
                channel->log(record("thread " + std::to_string(t) + " record " + std::to_string(n)));
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::set<std::string> received;
    // The receives start only after all threads have joined, so the socket buffer must hold all
    // 100 small datagrams. A lost one makes a receive time out, and a merged one makes the sets
    // differ.
    for (int i = 0; i < kThreads * kRecords; ++i) received.insert(collector.receive());
    EXPECT_EQ(expected, received);
}

TEST(LoggingLogstashChannelTest, DefaultsSendToPort9999OfTheLocalMachine) {
    std::unique_ptr<Collector> collector;
    try {
        // Binding the default port throws NetException when it is in use, and the test is then
        // skipped.
        collector = std::make_unique<Collector>(LogstashChannel::DEFAULT_PORT);
    } catch (const Poco::Net::NetException&) {
        GTEST_SKIP() << "port 9999 is taken on this machine";
    }
    Poco::AutoPtr<LogstashChannel> channel(new LogstashChannel);
    // The default log host is "localhost" with no port, so it falls back to DEFAULT_PORT.
    EXPECT_EQ("localhost", channel->getProperty("logHost"));
    channel->log(record("hello"));
    EXPECT_EQ("hello", collector->receive());

    // A name without a port also goes to 9999.
    Poco::AutoPtr<LogstashChannel> named(new LogstashChannel);
    // A bare address without a port takes the same default port as the default name.
    named->setProperty("logHost", "127.0.0.1");
    named->log(record("named"));
    EXPECT_EQ("named", collector->receive());
}

TEST(LoggingLogstashChannelTest, Properties) {
    Poco::AutoPtr<LogstashChannel> channel(new LogstashChannel);
    // The name starts empty and can be set back to empty.
    EXPECT_EQ("", channel->getProperty("name"));
    channel->setProperty("name", "edge-1");
    EXPECT_EQ("edge-1", channel->getProperty("name"));
    channel->setProperty("name", "");
    EXPECT_EQ("", channel->getProperty("name"));

    // The host stays empty until open() fills it with the local host name.
    EXPECT_EQ("", channel->getProperty("host"));
    // Nothing is logged here, so nothing needs to listen on this port. Only open() runs.
    channel->setProperty("logHost", "127.0.0.1:9");
    channel->open();
    EXPECT_EQ(Poco::Net::DNS::thisHost().name(), channel->getProperty("host"));

    // The constructor takes the log host and the name. A host set before open() is kept and not
    // replaced by the local name.
    Poco::AutoPtr<LogstashChannel> preset(new LogstashChannel("127.0.0.1:9", "n"));
    preset->setProperty("host", "given");
    preset->open();
    EXPECT_EQ("given", preset->getProperty("host"));
    EXPECT_EQ("n", preset->getProperty("name"));

    // Unknown property names throw on both set and get.
    EXPECT_THROW(channel->setProperty("port", "1"), Poco::PropertyNotSupportedException);
    EXPECT_THROW(channel->getProperty("port"), Poco::PropertyNotSupportedException);
}

TEST(LoggingLogstashChannelTest, LogHostChangeTakesEffectAfterReopening) {
    Collector first;
    Collector second;
    Poco::AutoPtr<LogstashChannel> channel(new LogstashChannel);
    channel->setProperty("logHost", first.logHost());
    channel->log(record("one"));
    // The channel is already open on the first collector, so "two" still goes there.
    channel->setProperty("logHost", second.logHost());
    channel->log(record("two"));
    // After close, the next log call reopens with the new log host, which sends "three" to the
    // second collector.
    channel->close();
    channel->log(record("three"));
    EXPECT_EQ("one", first.receive());
    EXPECT_EQ("two", first.receive());
    EXPECT_EQ("three", second.receive());
}

TEST(LoggingLogstashChannelTest, OversizedRecordIsDroppedWithoutThrowing) {
    Collector collector;
    Poco::AutoPtr<LogstashChannel> channel(new LogstashChannel);
    channel->setProperty("logHost", collector.logHost());
    // 70000 bytes exceeds the UDP maximum, so the send fails. The record is counted as dropped and
    // log() does not throw.
    EXPECT_NO_THROW(channel->log(record(std::string(70000, 'y'))));
    EXPECT_EQ(1u, channel->droppedRecords());
    // Not sent in parts: the next datagram is the next record, and the channel still works.
    channel->log(record("after"));
    EXPECT_EQ("after", collector.receive());
}

TEST(LoggingLogstashChannelTest, UnresolvableOrMalformedLogHostDropsRecordsAndRecovers) {
    // The three cases are an unresolvable name with no port, the same name with a port, and a
    // non-numeric port.
    for (const char* bad : {"no-such-host.invalid", "no-such-host.invalid:5000", "127.0.0.1:notaport"}) {
        Poco::AutoPtr<LogstashChannel> channel(new LogstashChannel);
        channel->setProperty("logHost", bad);
        EXPECT_NO_THROW(channel->log(record("lost")));
        // Within the retry pause further records are dropped without another attempt.
        for (int i = 0; i < 100; ++i) EXPECT_NO_THROW(channel->log(record("lost too")));
        // 1 failed attempt plus 100 records dropped during the pause gives 101.
        EXPECT_EQ(101u, channel->droppedRecords()) << bad;
        EXPECT_NO_THROW(channel->open());

        // A working log host is used from the next explicit open on.
        Collector collector;
        channel->setProperty("logHost", collector.logHost());
        // Setting the property alone is not enough while a retry pause is running, so open() is
        // called to make the new host take effect.
        channel->open();
        channel->log(record("found"));
        EXPECT_EQ("found", collector.receive()) << bad;
    }
}

// Each delay doubles, 0 starts at 1 second, and the result is capped at 60. For example, 32
// doubles to 64, which is capped to 60.
TEST(LoggingLogstashChannelTest, RetryPauseDoublesUpToOneMinute) {
    const struct {
        Poco::Timespan::TimeDiff currentSeconds;
        Poco::Timespan::TimeDiff nextSeconds;
    } cases[] = {{0, 1}, {1, 2}, {2, 4}, {16, 32}, {32, 60}, {60, 60}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.nextSeconds, LogstashChannel::nextRetryDelay(Poco::Timespan(c.currentSeconds, 0)).totalSeconds())
            << c.currentSeconds;
    }
}

TEST(LoggingLogstashChannelTest, RegisteredUnderItsClassName) {
    // Registration must happen before the default factory can create the channel by its class
    // name.
    logging_test::registerLoggingPluginsOnce();
    Poco::AutoPtr<Poco::Channel> channel = Poco::LoggingFactory::defaultFactory().createChannel("LogstashChannel");
    ASSERT_TRUE(dynamic_cast<LogstashChannel*>(channel.get()) != nullptr);
}

}  // namespace
