// Checks of a loaded configuration: unknown keys, value types, log files.
#include "app/ConfigurationCheck.h"

#include <Poco/AutoPtr.h>
#include <Poco/File.h>
#include <Poco/TemporaryFile.h>
#include <Poco/Util/MapConfiguration.h>
#include <Poco/Util/PropertyFileConfiguration.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace
{
// Parses the text as a properties file read from an in-memory stream; the AutoPtr takes ownership
// of the new configuration.
Poco::AutoPtr<Poco::Util::PropertyFileConfiguration> properties(const std::string& text)
{
    std::istringstream stream(text);
    return new Poco::Util::PropertyFileConfiguration(stream);
}
} // namespace

// Known keys pass even with an empty value, as host.id does. Keys outside the server's prefix,
// such as logging, application and openSSL, are not warned about.
TEST(ConfigurationCheck, UnknownKeysAndLinesWithoutEquals)
{
    const auto file = properties("KavroServer.tcpPorts = 1\n"
                                 "KavroServer.tcpPort = 1\n"
                                 "KavroServer.udpPorts 5060\n"
                                 "KavroServer.ipTracking.maxConnPerIp = 9\n"
                                 "KavroServer.ipTracking.maxConn = 9\n"
                                 "KavroServer.host.id =\n"
                                 "Kavroserver.addresses = 127.0.0.1\n"
                                 "logging.loggers.root.level = debug\n"
                                 "application.logger = Application\n"
                                 "openSSL.server.privateKeyFile = key.pem\n");
    // Warnings come in byte order of the key, which is why the prefix spelt with a lower-case s
    // sorts last. The line without "=" is reported as such rather than as an unknown key.
    const std::vector<std::string> expected = {
        "Unknown configuration key \"KavroServer.ipTracking.maxConn\" in f.properties; ignored",
        "Unknown configuration key \"KavroServer.tcpPort\" in f.properties; ignored",
        "Configuration line \"KavroServer.udpPorts 5060\" in f.properties has no \"=\"; ignored",
        "Unknown configuration key \"Kavroserver.addresses\" in f.properties; ignored",
    };
    EXPECT_EQ(unknownKeyWarnings(*file, "f.properties"), expected);
}

TEST(ConfigurationCheck, ValuesOfTheWrongType)
{
    // Only three values are errors: "on" and "0" are accepted booleans, and the hex value and the
    // non-numeric port list raise nothing.
    const auto config = properties("KavroServer.useIPv6 = maybe\n"
                                   "KavroServer.useIPv4 = on\n"
                                   "KavroServer.performTraceroutes = 0\n"
                                   "KavroServer.maxConnectionSeconds = 0x10\n"
                                   "KavroServer.workerThreadPool.capacity = lots\n"
                                   "KavroServer.sendStatsInterval = 99999999999\n"
                                   "KavroServer.tcpPorts = abc\n");
    const std::vector<std::string> expected = {
        "Configuration key \"KavroServer.sendStatsInterval\" has the value \"99999999999\", which is not a whole number",
        "Configuration key \"KavroServer.useIPv6\" has the value \"maybe\", which is not a boolean (true/false, "
        "yes/no, on/off, 1/0)",
        "Configuration key \"KavroServer.workerThreadPool.capacity\" has the value \"lots\", which is not a whole "
        "number",
    };
    std::vector<std::string> errors = valueTypeErrors(*config);
    // Sorted before comparison, so the test does not depend on the order in which the check
    // reports errors.
    std::sort(errors.begin(), errors.end());
    EXPECT_EQ(errors, expected);
    // A negative number passes the whole-number check, and "yes" is a boolean.
    EXPECT_TRUE(valueTypeErrors(*properties("KavroServer.useIPv6 = yes\nKavroServer.maxConnectionSeconds = -5\n")).empty());
}

// Only file channels with a path are listed. A channel set inline under a logger is labelled
// "logger x", and a logger that names channel a does not repeat a's path.
TEST(ConfigurationCheck, LogFilePathsOfNamedAndInlineChannels)
{
    const auto config = properties("logging.channels.a.class = FileChannel\n"
                                   "logging.channels.a.path = /l/a.log\n"
                                   "logging.channels.b.class = ConsoleChannel\n"
                                   "logging.channels.c.class = SimpleFileChannel\n"
                                   "logging.channels.c.path = c.log\n"
                                   "logging.loggers.x.name = AccessLog\n"
                                   "logging.loggers.x.channel.class = FileChannel\n"
                                   "logging.loggers.x.channel.path = x.log\n"
                                   "logging.loggers.y.channel = a\n");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"a", "/l/a.log"}, {"c", "c.log"}, {"logger x", "x.log"}};
    EXPECT_EQ(logFilePaths(*config), expected);
}

TEST(ConfigurationCheck, LogFileThatCannotBeOpenedStopsTheStart)
{
    // A unique scratch path, turned into a directory so that log paths can be placed inside it.
    Poco::TemporaryFile directory;
    directory.createDirectories();
    const std::string good = directory.path() + "/good.log";
    EXPECT_NO_THROW(checkLogFiles(*properties("logging.channels.a.class = FileChannel\nlogging.channels.a.path = " +
                                              good + "\n"),
                                  "f"));
    // The check opens the file for writing, so afterwards it exists.
    EXPECT_TRUE(Poco::File(good).exists());

    const std::string missing = directory.path() + "/missing/a.log";
    try
    {
        checkLogFiles(*properties("logging.channels.a.class = FileChannel\nlogging.channels.a.path = " + missing + "\n"),
                      "f.properties");
        FAIL() << "no exception";
    }
    catch (const ConfigurationException& exc)
    {
        // The message names the path, the channel and the configuration file, followed by the
        // system's error text.
        EXPECT_EQ(exc.message(),
                  "Cannot open log file " + missing + " (channel a in f.properties): No such file or directory");
    }
}

TEST(ConfigurationCheck, LoadingCandidateFiles)
{
    Poco::TemporaryFile directory;
    directory.createDirectories();
    const std::string absent = directory.path() + "/absent.properties";
    // A file that does not exist gives a null pointer instead of an exception, so the caller can
    // move on to the next candidate.
    EXPECT_TRUE(loadConfigurationFile(absent).isNull());

    const std::string folder = directory.path() + "/folder.properties";
    Poco::File(folder).createDirectories();
    EXPECT_THROW(loadConfigurationFile(folder), ConfigurationException);

    const std::string broken = directory.path() + "/broken.xml";
    {
        // The temporary stream is flushed and closed at the end of this statement, before the file
        // is loaded.
        std::ofstream(broken) << "<config><a>";
    }
    try
    {
        loadConfigurationFile(broken);
        FAIL() << "no exception";
    }
    catch (const ConfigurationException& exc)
    {
        // rfind from position 0 checks only the start of the message, because the parser's own
        // text follows it.
        EXPECT_EQ(exc.message().rfind("Cannot load configuration file " + broken + ": ", 0), 0u) << exc.message();
    }

    const std::string good = directory.path() + "/good.ini";
    {
        std::ofstream(good) << "[KavroServer]\ntcpPorts = 7\n";
    }
    const auto loaded = loadConfigurationFile(good);
    ASSERT_FALSE(loaded.isNull());
    // The section name and the key in the ini file combine into the dotted key.
    EXPECT_EQ(loaded->getString("KavroServer.tcpPorts"), "7");
}
