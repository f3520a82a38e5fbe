#pragma once

#include <Poco/Channel.h>
#include <Poco/Mutex.h>

#include <atomic>
#include <string>

// A channel that passes on only the messages at or above its own priority
// threshold, so that one target channel can have a threshold independent of
// the loggers feeding it (for example only warnings to the log shipper while a
// file receives everything). Registered with the logging factory as
// "LevelChannel"; configured with the properties "level" and "channel".
class LevelChannel : public Poco::Channel
{
public:
    using Ptr = Poco::AutoPtr<LevelChannel>;

    static const std::string PROP_LEVEL;
    static const std::string PROP_CHANNEL;
    static constexpr int DEFAULT_PORT = 9999;

    LevelChannel();
    explicit LevelChannel(const std::string& level);

    // Makes the class available to logging configurations as "LevelChannel".
    static void registerChannel();

    void setProperty(const std::string& name, const std::string& value) override;
    std::string getProperty(const std::string& name) const override;
    void open() override;
    void close() override;
    void log(const Poco::Message& message) override;

    // Replaces the target channel; a null channel is rejected.
    void setChannel(Poco::Channel* channel);

    // "none" (0), "fatal" (1) ... "trace" (8), case-insensitive, or a decimal
    // number 1 to 8. Throws Poco::InvalidArgumentException otherwise.
    static int parseLevel(const std::string& text);

protected:
    ~LevelChannel() override;

private:
    int m_level;
    std::string m_levelText;
    Poco::Channel::Ptr m_target;
    std::string m_channelName;
    std::atomic<bool> m_opened;
    mutable Poco::FastMutex m_mutex;
};
