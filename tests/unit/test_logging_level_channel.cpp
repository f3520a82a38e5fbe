/*
 * Tests LevelChannel, a filter that forwards a message to its target channel only when the
 * message's priority number is at or below the configured level. Covered here: level parsing and
 * its two error texts, filtering, looking up the target by name in Poco's LoggingRegistry, and the
 * reference the channel holds on its target. Configuration through Poco's LoggingConfigurator is
 * checked in both properties and XML form. RegisteredCapture puts a CaptureChannel in the registry
 * under a name for one scope, and passedPriorities sends one message of each priority from fatal
 * to trace and reports which ones arrived.
 */
#include <gtest/gtest.h>

#include "logging/LevelChannel.h"
#include "logging_test_support.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/FileStream.h>
#include <Poco/Logger.h>
#include <Poco/LoggingFactory.h>
#include <Poco/LoggingRegistry.h>
#include <Poco/TemporaryFile.h>
#include <Poco/Util/LoggingConfigurator.h>
#include <Poco/Util/PropertyFileConfiguration.h>
#include <Poco/Util/XMLConfiguration.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using logging_test::CaptureChannel;

// Registers a capture channel under a name for the life of the fixture.
class RegisteredCapture {
public:
    // The registry is given the channel under the name, and the destructor unregisters it, so
    // names do not carry over into later tests.
    explicit RegisteredCapture(std::string name) : m_name(std::move(name)), m_channel(new CaptureChannel) {
        Poco::LoggingRegistry::defaultRegistry().registerChannel(m_name, m_channel);
    }
    ~RegisteredCapture() { Poco::LoggingRegistry::defaultRegistry().unregisterChannel(m_name); }
    CaptureChannel& channel() { return *m_channel; }
    const std::string& name() const { return m_name; }

private:
    std::string m_name;
    CaptureChannel::Ptr m_channel;
};

// Clearing first means the result holds only this call's messages, so one capture can be reused
// across level changes.
std::vector<int> passedPriorities(LevelChannel& channel, CaptureChannel& capture) {
    capture.clear();
    for (int priority = Poco::Message::PRIO_FATAL; priority <= Poco::Message::PRIO_TRACE; ++priority) {
        channel.log(logging_test::message(static_cast<Poco::Message::Priority>(priority)));
    }
    return capture.priorities();
}

// Returns the exception's message text, or "no exception" when parsing succeeds, so a test
// compares the exact wording.
std::string invalidArgumentText(const std::string& level) {
    try {
        LevelChannel::parseLevel(level);
    } catch (const Poco::InvalidArgumentException& exc) {
        return exc.message();
    }
    return "no exception";
}

// Names are case-insensitive, and "none" maps to 0; numbers are accepted from 1 to 8, and a
// leading zero as in "08" still parses.
TEST(LoggingLevelChannelTest, ParseLevelAcceptsNamesInAnyCaseAndNumbersOneToEight) {
    const struct {
        const char* text;
        int level;
    } cases[] = {
        {"none", 0},     {"fatal", 1},       {"critical", 2}, {"error", 3},   {"warning", 4},
        {"notice", 5},   {"information", 6}, {"debug", 7},    {"trace", 8},   {"TRACE", 8},
        {"Warning", 4},  {"NoNe", 0},        {"1", 1},        {"8", 8},       {"4", 4},
        {"08", 8},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.level, LevelChannel::parseLevel(c.text)) << c.text;
    }
}

// "0" is refused as a number even though "none" means 0. Any out-of-range number, even one too
// large for an int, is echoed back in the message. A leading space or trailing letters make the
// text not a level, and empty input gets the message without a colon.
TEST(LoggingLevelChannelTest, ParseLevelRejectsWithTheTwoErrorTexts) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"0", "Log level out of range: 0"},
        {"9", "Log level out of range: 9"},
        {"-1", "Log level out of range: -1"},
        {"123456789012345678901234567890", "Log level out of range: 123456789012345678901234567890"},
        {"verbose", "Not a valid log level: verbose"},
        {"warn", "Not a valid log level: warn"},
        {"4x", "Not a valid log level: 4x"},
        {" 4", "Not a valid log level:  4"},
        {"", "Not a valid log level"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.message, invalidArgumentText(c.text)) << "'" << c.text << "'";
    }
}

// The default level "information" (6) passes priorities 1 to 6; "warning" (4) passes 1 to 4.
// getProperty returns the level text as it was given, so "TRACE" stays in upper case.
TEST(LoggingLevelChannelTest, LevelDecidesWhichPrioritiesPass) {
    RegisteredCapture target("test.level.target");
    Poco::AutoPtr<LevelChannel> channel(new LevelChannel);
    channel->setProperty(LevelChannel::PROP_CHANNEL, target.name());

    EXPECT_EQ("information", channel->getProperty("level"));
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 6}), passedPriorities(*channel, target.channel()));

    channel->setProperty("level", "warning");
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), passedPriorities(*channel, target.channel()));

    channel->setProperty("level", "none");
    EXPECT_TRUE(passedPriorities(*channel, target.channel()).empty());

    channel->setProperty("level", "8");
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}), passedPriorities(*channel, target.channel()));

    channel->setProperty("level", "TRACE");
    EXPECT_EQ(8u, passedPriorities(*channel, target.channel()).size());
    EXPECT_EQ("TRACE", channel->getProperty("level"));

    channel->setProperty("level", "debug");
    EXPECT_EQ("debug", channel->getProperty("level"));
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 6, 7}), passedPriorities(*channel, target.channel()));
}

// A rejected value leaves both the stored text and the filtering unchanged.
TEST(LoggingLevelChannelTest, InvalidLevelChangesNothing) {
    RegisteredCapture target("test.level.invalid");
    Poco::AutoPtr<LevelChannel> channel(new LevelChannel("warning"));
    channel->setChannel(&target.channel());

    EXPECT_THROW(channel->setProperty("level", "9"), Poco::InvalidArgumentException);
    EXPECT_THROW(channel->setProperty("level", "loud"), Poco::InvalidArgumentException);
    EXPECT_EQ("warning", channel->getProperty("level"));
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), passedPriorities(*channel, target.channel()));
}

// The target name reads back empty until one is set; a name missing from the registry throws
// NotFoundException and leaves the current target in place.
TEST(LoggingLevelChannelTest, ChannelPropertyLooksUpTheRegistryAndKeepsTargetOnFailure) {
    RegisteredCapture first("test.level.first");
    RegisteredCapture second("test.level.second");
    Poco::AutoPtr<LevelChannel> channel(new LevelChannel);
    EXPECT_EQ("", channel->getProperty("channel"));

    channel->setProperty("channel", first.name());
    EXPECT_EQ(first.name(), channel->getProperty("channel"));

    EXPECT_THROW(channel->setProperty("channel", "test.level.not-registered"), Poco::NotFoundException);
    EXPECT_EQ(first.name(), channel->getProperty("channel"));
    channel->log(logging_test::message(Poco::Message::PRIO_ERROR, "to first"));
    EXPECT_EQ(std::vector<std::string>{"to first"}, first.channel().texts());

    channel->setProperty("channel", second.name());
    channel->log(logging_test::message(Poco::Message::PRIO_ERROR, "to second"));
    EXPECT_EQ(std::vector<std::string>{"to first"}, first.channel().texts());
    EXPECT_EQ(std::vector<std::string>{"to second"}, second.channel().texts());
}

// A null target is rejected, and unknown property names fail both ways, for set and for get.
TEST(LoggingLevelChannelTest, RejectsNullTargetAndUnknownProperties) {
    Poco::AutoPtr<LevelChannel> channel(new LevelChannel);
    EXPECT_THROW(channel->setChannel(nullptr), Poco::NullPointerException);
    EXPECT_THROW(channel->setProperty("port", "1"), Poco::PropertyNotSupportedException);
    EXPECT_THROW(channel->getProperty("port"), Poco::PropertyNotSupportedException);
    // Without a target a passing message goes nowhere and nothing fails.
    EXPECT_NO_THROW(channel->log(logging_test::message(Poco::Message::PRIO_FATAL)));
}

// A count of 2 means the channel holds its own reference besides the test's; releasing the channel
// drops it back to 1.
TEST(LoggingLevelChannelTest, HoldsItsTargetAlive) {
    Poco::AutoPtr<LevelChannel> channel(new LevelChannel);
    CaptureChannel::Ptr target(new CaptureChannel);
    channel->setChannel(target.get());
    EXPECT_EQ(2, target->referenceCount());
    channel = nullptr;
    EXPECT_EQ(1, target->referenceCount());
}

// The logging configuration routes through the channel by class name, in both
// the properties and the XML form, and reports property errors with their texts.
class LoggingLevelChannelConfigTest : public ::testing::Test {
protected:
    // LoggingConfigurator creates channels by class name, so LevelChannel must be registered with
    // the factory before configuring.
    void SetUp() override { logging_test::registerLoggingPluginsOnce(); }

    // Unregisters both channel names, ignoring ones that were never created, and detaches the test
    // logger's channel so the file channel is released. The tests call it between configurations
    // inside one test.
    void TearDown() override {
        for (const char* name : {"lvfile", "lvfilter"}) {
            try {
                Poco::LoggingRegistry::defaultRegistry().unregisterChannel(name);
            } catch (const Poco::NotFoundException&) {
            }
        }
        Poco::Logger::get("lvtest").setChannel(nullptr);
    }

    // The AutoPtr takes over the newly allocated configuration, so callers pass a fresh pointer
    // and never delete it.
    static void configure(Poco::Util::AbstractConfiguration* config) {
        Poco::AutoPtr<Poco::Util::AbstractConfiguration> holder(config);
        Poco::Util::LoggingConfigurator configurator;
        configurator.configure(holder);
    }

    static Poco::Util::AbstractConfiguration* properties(const std::string& text) {
        std::istringstream in(text);
        return new Poco::Util::PropertyFileConfiguration(in);
    }

    static Poco::Util::AbstractConfiguration* xml(const std::string& text) {
        std::istringstream in(text);
        return new Poco::Util::XMLConfiguration(in);
    }

    // The logger itself is set to trace, so only lvfilter decides what reaches the file; the
    // pattern writes the priority letter in brackets and then the text.
    static std::string propertiesText(const std::string& file, const std::string& level) {
        return "logging.loggers.t.name = lvtest\n"
               "logging.loggers.t.channel = lvfilter\n"
               "logging.loggers.t.level = trace\n"
               "logging.channels.lvfile.class = FileChannel\n"
               "logging.channels.lvfile.path = " + file + "\n"
               "logging.channels.lvfile.pattern = [%q] %t\n"
               "logging.channels.lvfilter.class = LevelChannel\n"
               "logging.channels.lvfilter.channel = lvfile\n"
               "logging.channels.lvfilter.level = " + level + "\n";
    }

    static std::string xmlText(const std::string& file, const std::string& level) {
        return "<config><logging>"
               "<loggers><t><name>lvtest</name><channel>lvfilter</channel><level>trace</level></t></loggers>"
               "<channels>"
               "<lvfilter><class>LevelChannel</class><channel>lvfile</channel><level>" + level + "</level></lvfilter>"
               "<lvfile><class>FileChannel</class><path>" + file + "</path><pattern>[%q] %t</pattern></lvfile>"
               "</channels></logging></config>";
    }

    static std::string readFile(const std::string& path) {
        Poco::FileInputStream in(path);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    // With level warning only the warning and the error reach the file, in the order they were
    // logged.
    static void logAllPriorities() {
        Poco::Logger& logger = Poco::Logger::get("lvtest");
        logger.information("an information");
        logger.warning("a warning");
        logger.error("an error");
        logger.debug("a debug");
    }

    static std::string configurationError(Poco::Util::AbstractConfiguration* config) {
        try {
            configure(config);
        } catch (const Poco::Exception& exc) {
            return exc.displayText();
        }
        return "no exception";
    }
};

TEST_F(LoggingLevelChannelConfigTest, WarningLevelDropsInformationInBothForms) {
    for (const bool useXml : {false, true}) {
        Poco::TemporaryFile file;
        configure(useXml ? xml(xmlText(file.path(), "warning")) : properties(propertiesText(file.path(), "warning")));
        logAllPriorities();
        // Closing the file channel writes its output to disk before the file is read back.
        Poco::LoggingRegistry::defaultRegistry().channelForName("lvfile")->close();
        EXPECT_EQ("[W] a warning\n[E] an error\n", readFile(file.path())) << (useXml ? "xml" : "properties");
        TearDown();
    }
}

TEST_F(LoggingLevelChannelConfigTest, PropertyErrorsFailTheConfigurationWithTheirTexts) {
    Poco::TemporaryFile file;
    // Errors raised while a property is set escape the configurator, and displayText puts the
    // exception's name before the message; the last two cases use a channel name that is not
    // registered and an unknown property name.
    EXPECT_EQ("Invalid argument: Log level out of range: 9", configurationError(properties(propertiesText(file.path(), "9"))));
    TearDown();
    EXPECT_EQ("Invalid argument: Not a valid log level: loud", configurationError(xml(xmlText(file.path(), "loud"))));
    TearDown();
    EXPECT_EQ("Not found: logging channel: nosuchchannel",
              configurationError(properties("logging.channels.lvfilter.class = LevelChannel\n"
                                            "logging.channels.lvfilter.channel = nosuchchannel\n")));
    // Resets the registry and the logger between cases, because each configuration registers
    // lvfilter again.
    TearDown();
    EXPECT_EQ("Property not supported: colour",
              configurationError(properties("logging.channels.lvfilter.class = LevelChannel\n"
                                            "logging.channels.lvfilter.colour = red\n")));
}

}  // namespace
