/*
 * Sends each log message text as one UDP datagram to a configured log host, counting what it
 * cannot send instead of failing the caller. openLocked, called by open or lazily by log, resolves
 * the host, makes the socket and stores the destination. On failure it schedules the next attempt
 * with nextRetryDelay, and log drops records until that time has passed. The mutex guards all
 * state except the atomic drop counter, so open, close, log and the property calls may come from
 * different threads.
 */
#include "logging/LogstashChannel.h"

#include <Poco/ErrorHandler.h>
#include <Poco/Exception.h>
#include <Poco/Instantiator.h>
#include <Poco/LoggingFactory.h>
#include <Poco/Message.h>
#include <Poco/Net/DNS.h>
#include <Poco/Net/HostEntry.h>

#include <climits>
#include <iostream>

const std::string LogstashChannel::PROP_NAME = "name";
const std::string LogstashChannel::PROP_LOG_HOST = "logHost";
const std::string LogstashChannel::PROP_HOST = "host";
const Poco::Timespan LogstashChannel::FIRST_RETRY_DELAY(1, 0);
const Poco::Timespan LogstashChannel::MAX_RETRY_DELAY(60, 0);

LogstashChannel::LogstashChannel()
    : LogstashChannel("localhost", "-")
{
}

LogstashChannel::LogstashChannel(const std::string& logHost, const std::string& name)
    : m_name(name.empty() ? "-" : name)
    , m_logHost(logHost)
    , m_opened(false)
    , m_retryDelay(0)
    , m_dropped(0)
{
}

LogstashChannel::~LogstashChannel()
{
    try
    {
        close();
    }
    catch (Poco::Exception& exc)
    {
        // The destructor must not throw, so anything close raises is passed to the error handler
        // or swallowed.
        Poco::ErrorHandler::handle(exc);
    }
    catch (...)
    {
    }
}

void LogstashChannel::registerChannel()
{
    Poco::LoggingFactory::defaultFactory().registerChannelClass(
        "LogstashChannel", new Poco::Instantiator<LogstashChannel, Poco::Channel>);
}

void LogstashChannel::setProperty(const std::string& name, const std::string& value)
{
    Poco::FastMutex::ScopedLock lock(m_mutex);
    if (name == PROP_NAME)
        m_name = value.empty() ? "-" : value;
    else if (name == PROP_LOG_HOST)
        m_logHost = value; // used from the next open on
    else if (name == PROP_HOST)
        m_host = value;
    else
        Poco::Channel::setProperty(name, value);
}

std::string LogstashChannel::getProperty(const std::string& name) const
{
    Poco::FastMutex::ScopedLock lock(m_mutex);
    if (name == PROP_NAME)
        return m_name == "-" ? std::string() : m_name;
    if (name == PROP_LOG_HOST)
        return m_logHost;
    if (name == PROP_HOST)
        return m_host;
    return Poco::Channel::getProperty(name);
}

void LogstashChannel::open()
{
    Poco::FastMutex::ScopedLock lock(m_mutex);
    openLocked();
}

void LogstashChannel::openLocked()
{
    // An open channel returns here, so a changed logHost takes effect only after close and a new
    // open.
    if (m_opened)
        return;
    // A logHost containing ':' is read as host:port; otherwise DEFAULT_PORT is added, so
    // "collector" gives collector:9999.
    try
    {
        // Name resolution happens here, once per open.
        Poco::Net::SocketAddress destination = m_logHost.find(':') != std::string::npos
                                                   ? Poco::Net::SocketAddress(m_logHost)
                                                   : Poco::Net::SocketAddress(m_logHost, DEFAULT_PORT);
        // The socket is made for the destination's address family, so it matches an IPv4 or IPv6
        // log host.
        m_socket = Poco::Net::DatagramSocket(destination.family());
        m_destination = destination;
        if (m_host.empty())
        {
            try
            {
                m_host = Poco::Net::DNS::thisHost().name();
            }
            catch (Poco::Exception&)
            {
                // Used when the own host name cannot be resolved.
                m_host = m_socket.address().toString();
            }
        }
        m_opened = true;
        // A successful open resets the backoff, so a later failure starts again at one second and
        // is reported again.
        m_retryDelay = 0;
    }
    catch (Poco::Exception& exc)
    {
        // Reported once per run of failures; the records meanwhile are dropped.
        if (m_retryDelay == 0)
        {
            std::cerr << "LogstashChannel: cannot open log host " << m_logHost << ": " << exc.displayText()
                      << "; records are dropped until it opens" << std::endl;
        }
        // The pauses grow 1, 2, 4, 8, 16 and 32 seconds, then stay at 60 while opening keeps
        // failing.
        m_retryDelay = nextRetryDelay(m_retryDelay);
        m_nextOpenAttempt.update();
        m_nextOpenAttempt += m_retryDelay.totalMicroseconds();
    }
}

void LogstashChannel::close()
{
    Poco::FastMutex::ScopedLock lock(m_mutex);
    if (m_opened)
    {
        m_opened = false;
        m_socket.close();
    }
}

void LogstashChannel::log(const Poco::Message& message)
{
    try
    {
        Poco::FastMutex::ScopedLock lock(m_mutex);
        if (!m_opened)
        {
            // m_retryDelay is zero before any failed open and after a close of an open channel, so
            // in those cases a closed channel is opened at once.
            if (m_retryDelay > 0 && Poco::Clock() < m_nextOpenAttempt)
            {
                drop();
                return;
            }
            openLocked();
            if (!m_opened)
            {
                drop();
                return;
            }
        }
        const std::string& text = message.getText();
        // sendTo takes an int length, so a longer text cannot be passed whole and is dropped.
        if (text.size() > static_cast<std::size_t>(INT_MAX))
        {
            drop();
            return;
        }
        m_socket.sendTo(text.data(), static_cast<int>(text.size()), m_destination, 0);
    }
    catch (...)
    {
        // A record that cannot be sent (too large for a datagram, no route) is
        // dropped; the channel stays open for the next one.
        drop();
    }
}

Poco::UInt64 LogstashChannel::droppedRecords() const
{
    // Read without the mutex because the counter is atomic.
    return m_dropped.load();
}

Poco::Timespan LogstashChannel::nextRetryDelay(const Poco::Timespan& current)
{
    // A zero or negative delay means no failure yet, so the first pause is returned.
    if (current <= 0)
        return FIRST_RETRY_DELAY;
    const Poco::Timespan doubled = current + current;
    // Example: 32 s doubles to 64 s, which is above the 60 s cap, so 60 s is returned.
    return doubled > MAX_RETRY_DELAY ? MAX_RETRY_DELAY : doubled;
}

void LogstashChannel::drop()
{
    ++m_dropped;
}
