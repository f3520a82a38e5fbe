#pragma once

// Helpers shared by the logging unit tests.

#include <Poco/Channel.h>
#include <Poco/Message.h>
#include <Poco/Mutex.h>

#include <mutex>
#include <string>
#include <vector>

namespace logging_test {

// A channel that keeps a copy of every message it receives.
class CaptureChannel : public Poco::Channel {
public:
    using Ptr = Poco::AutoPtr<CaptureChannel>;

    void log(const Poco::Message& message) override {
        Poco::FastMutex::ScopedLock lock(m_mutex);
        m_messages.push_back(message);
    }

    std::vector<Poco::Message> messages() const {
        Poco::FastMutex::ScopedLock lock(m_mutex);
        return m_messages;
    }

    std::vector<int> priorities() const {
        std::vector<int> result;
        for (const Poco::Message& message : messages()) result.push_back(message.getPriority());
        return result;
    }

    std::vector<std::string> texts() const {
        std::vector<std::string> result;
        for (const Poco::Message& message : messages()) result.push_back(message.getText());
        return result;
    }

    void clear() {
        Poco::FastMutex::ScopedLock lock(m_mutex);
        m_messages.clear();
    }

private:
    mutable Poco::FastMutex m_mutex;
    std::vector<Poco::Message> m_messages;
};

// Registers the server's logging plug-ins with the logging factory once per
// test process (the factory refuses a second registration of a class name).
void registerLoggingPluginsOnce();

inline Poco::Message message(Poco::Message::Priority priority, const std::string& text = "text") {
    return Poco::Message("test", text, priority);
}

}  // namespace logging_test

#include "logging/LevelChannel.h"
#include "logging/LogJsonFormatter.h"
#include "logging/LogstashChannel.h"

inline void logging_test::registerLoggingPluginsOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        LevelChannel::registerChannel();
        LogstashChannel::registerChannel();
        LogJsonFormatter::registerFormatter();
    });
}
