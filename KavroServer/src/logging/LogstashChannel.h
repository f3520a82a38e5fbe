#pragma once

#include <Poco/Channel.h>
#include <Poco/Mutex.h>
#include <Poco/Net/DatagramSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Timespan.h>
#include <Poco/Clock.h>

#include <atomic>
#include <string>

// Ships every log message to a log collector as one UDP datagram whose payload
// is exactly the message text. Registered with the logging factory as
// "LogstashChannel"; configured with the properties "logHost" (host or
// host:port, port 9999 by default), "name" and "host".
//
// Logging through this channel never fails the code that logs: when the log
// host cannot be resolved the record is dropped and opening is retried after a
// growing pause, and a record whose datagram cannot be sent is dropped.
class LogstashChannel : public Poco::Channel
{
public:
    using Ptr = Poco::AutoPtr<LogstashChannel>;

    static const std::string PROP_NAME;
    static const std::string PROP_LOG_HOST;
    static const std::string PROP_HOST;
    static constexpr Poco::UInt16 DEFAULT_PORT = 9999;

    // Pause before the first retry after a failed open, and the longest pause.
    static const Poco::Timespan FIRST_RETRY_DELAY;
    static const Poco::Timespan MAX_RETRY_DELAY;

    LogstashChannel();
    LogstashChannel(const std::string& logHost, const std::string& name);

    // Makes the class available to logging configurations as "LogstashChannel".
    static void registerChannel();

    void setProperty(const std::string& name, const std::string& value) override;
    std::string getProperty(const std::string& name) const override;

    // Resolves the log host and makes the socket. Never throws: on failure the
    // channel stays closed and log() retries after the current pause.
    void open() override;
    void close() override;
    void log(const Poco::Message& message) override;

    // Number of records dropped since the channel was made.
    Poco::UInt64 droppedRecords() const;

    // The pause that follows 'current' after another failed open.
    static Poco::Timespan nextRetryDelay(const Poco::Timespan& current);

protected:
    ~LogstashChannel() override;

private:
    void openLocked();
    void drop();

    std::string m_name;
    std::string m_logHost;
    std::string m_host;
    Poco::Net::DatagramSocket m_socket;
    Poco::Net::SocketAddress m_destination;
    bool m_opened;
    Poco::Clock m_nextOpenAttempt;
    Poco::Timespan m_retryDelay;
    std::atomic<Poco::UInt64> m_dropped;
    mutable Poco::FastMutex m_mutex;
};
