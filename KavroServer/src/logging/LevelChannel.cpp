/*
 * Filters messages by a priority threshold before handing them to one target channel. The
 * threshold comes from parseLevel, as a name or a number 1 to 8. The target is looked up by name
 * in the default logging registry when the "channel" property is set. log() forwards under the
 * mutex only messages whose priority number is at most the threshold, so "warning" (4) passes
 * fatal through warning and drops notice (5). open and close only toggle a flag, and log opens the
 * channel on first use.
 */
#include "logging/LevelChannel.h"

#include <Poco/Bugcheck.h>
#include <Poco/Exception.h>
#include <Poco/Instantiator.h>
#include <Poco/LoggingFactory.h>
#include <Poco/LoggingRegistry.h>
#include <Poco/Message.h>
#include <Poco/String.h>

#include <cctype>

const std::string LevelChannel::PROP_LEVEL = "level";
const std::string LevelChannel::PROP_CHANNEL = "channel";

namespace
{

struct LevelName
{
    const char* name;
    int level;
};

// Searched in order by parseLevel, case-insensitively. "none" maps to 0, which no message priority
// (1 to 8) is at or below, so it silences the channel.
const LevelName kLevelNames[] = {
    {"none", 0},
    {"fatal", Poco::Message::PRIO_FATAL},
    {"critical", Poco::Message::PRIO_CRITICAL},
    {"error", Poco::Message::PRIO_ERROR},
    {"warning", Poco::Message::PRIO_WARNING},
    {"notice", Poco::Message::PRIO_NOTICE},
    {"information", Poco::Message::PRIO_INFORMATION},
    {"debug", Poco::Message::PRIO_DEBUG},
    {"trace", Poco::Message::PRIO_TRACE},
};

// An optional sign followed by at least one decimal digit, nothing else.
bool isDecimalNumber(const std::string& text)
{
    std::size_t pos = 0;
    if (pos < text.size() && (text[pos] == '-' || text[pos] == '+'))
        ++pos;
    // Rejects both the empty text and a lone sign, so "+" is not a number and falls through to the
    // name lookup, where it fails.
    if (pos == text.size())
        return false;
    for (; pos < text.size(); ++pos)
    {
        if (!std::isdigit(static_cast<unsigned char>(text[pos])))
            return false;
    }
    return true;
}

} // namespace

LevelChannel::LevelChannel()
    : m_level(Poco::Message::PRIO_INFORMATION)
    , m_levelText("information")
    , m_opened(false)
{
}

// parseLevel runs in the initializer, so an invalid text throws before the object exists; the text
// is kept as given for getProperty.
LevelChannel::LevelChannel(const std::string& level)
    : m_level(parseLevel(level))
    , m_levelText(level)
    , m_opened(false)
{
}

LevelChannel::~LevelChannel()
{
    Poco::FastMutex::ScopedLock lock(m_mutex);
    m_target.reset();
    m_opened = false;
}

void LevelChannel::registerChannel()
{
    Poco::LoggingFactory::defaultFactory().registerChannelClass(
        "LevelChannel", new Poco::Instantiator<LevelChannel, Poco::Channel>);
}

void LevelChannel::setProperty(const std::string& name, const std::string& value)
{
    if (name == PROP_LEVEL)
    {
        // Parsed before taking the lock, so an invalid value throws and leaves the previous level
        // and its text unchanged.
        const int level = parseLevel(value);
        Poco::FastMutex::ScopedLock lock(m_mutex);
        m_level = level;
        m_levelText = value;
    }
    else if (name == PROP_CHANNEL)
    {
        // The target is resolved by name once, here; setChannel rejects a null result before the
        // name is stored.
        Poco::Channel::Ptr channel = Poco::LoggingRegistry::defaultRegistry().channelForName(value);
        setChannel(channel.get());
        Poco::FastMutex::ScopedLock lock(m_mutex);
        m_channelName = value;
    }
    else
    {
        Poco::Channel::setProperty(name, value);
    }
}

std::string LevelChannel::getProperty(const std::string& name) const
{
    if (name == PROP_LEVEL)
    {
        Poco::FastMutex::ScopedLock lock(m_mutex);
        return m_levelText;
    }
    if (name == PROP_CHANNEL)
    {
        Poco::FastMutex::ScopedLock lock(m_mutex);
        return m_channelName;
    }
    return Poco::Channel::getProperty(name);
}

void LevelChannel::setChannel(Poco::Channel* channel)
{
    poco_check_ptr(channel);
    // The second argument adds a reference, because the caller keeps its own. The lock is declared
    // after 'target', so the lock is released first and the old target is freed outside it.
    Poco::Channel::Ptr target(channel, true);
    Poco::FastMutex::ScopedLock lock(m_mutex);
    m_target.swap(target);
    // The previous target is released when 'target' goes out of scope.
}

void LevelChannel::open()
{
    // The target is opened by the logging configuration itself, not here.
    m_opened = true;
}

void LevelChannel::close()
{
    m_opened = false;
}

void LevelChannel::log(const Poco::Message& message)
{
    // The threshold and target are read under the same lock that setProperty and setChannel take,
    // so a message sees one consistent pair.
    Poco::FastMutex::ScopedLock lock(m_mutex);
    if (!m_opened)
        open();
    // A message that passes the level while no target is set has nowhere to
    // go: it is dropped.
    if (message.getPriority() <= m_level && m_target)
        m_target->log(message);
}

int LevelChannel::parseLevel(const std::string& text)
{
    if (isDecimalNumber(text))
    {
        // Compare digit by digit so that long numbers cannot overflow.
        std::size_t pos = (text[0] == '-' || text[0] == '+') ? 1 : 0;
        // Leading zeros are skipped but the last digit is always kept. For example, "+007" stops
        // at pos 3 and yields 7, while "0", "9", "10" and "-3" all reach the throw.
        while (pos + 1 < text.size() && text[pos] == '0')
            ++pos;
        const bool negative = text[0] == '-';
        if (!negative && text.size() - pos == 1 && text[pos] >= '1' && text[pos] <= '8')
            return text[pos] - '0';
        throw Poco::InvalidArgumentException("Log level out of range", text);
    }
    for (const LevelName& entry : kLevelNames)
    {
        if (Poco::icompare(text, entry.name) == 0)
            return entry.level;
    }
    throw Poco::InvalidArgumentException("Not a valid log level", text);
}
