#pragma once

#include <Poco/Formatter.h>
#include <Poco/JSON/Object.h>
#include <Poco/Mutex.h>

#include <string>
#include <vector>

// Formats every log message as one compact JSON object with the keys in
// ascending order: the configured custom members, "tags" (once tags or custom
// JSON were configured), "level", "message", "pid" and "thread". Registered
// with the logging factory as "LogJsonFormatter"; configured with the
// properties "tags" (comma-separated) and "customJson" (a JSON object).
class LogJsonFormatter : public Poco::Formatter
{
public:
    using Ptr = Poco::AutoPtr<LogJsonFormatter>;

    static const std::string PROP_TAGS;
    static const std::string PROP_CUSTOM_JSON;

    LogJsonFormatter();

    // Makes the class available to logging configurations as "LogJsonFormatter".
    static void registerFormatter();

    void setProperty(const std::string& name, const std::string& value) override;
    std::string getProperty(const std::string& name) const override;
    void format(const Poco::Message& message, std::string& text) override;

    // The level name written for a message priority ("unknown" outside 1 to 8).
    static std::string levelName(int priority);

    // Returns the text with every byte that is not part of a well-formed UTF-8
    // sequence replaced by the UTF-8 form of the code point of the same value
    // (U+0080 to U+00FF), so the JSON written from it is always valid.
    static std::string toValidUtf8(const std::string& text);

protected:
    ~LogJsonFormatter() override;

private:
    std::string m_customJson;
    Poco::JSON::Object::Ptr m_custom;
    std::vector<std::string> m_tags;
    mutable Poco::FastMutex m_mutex;
};
