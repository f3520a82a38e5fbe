/*
 * Tests LogJsonFormatter, which turns each Poco::Message into a single-line JSON object whose keys
 * come out sorted: level, message, pid and thread, plus a tags array and members from a configured
 * custom JSON object. Invalid UTF-8 and control bytes in the message or tags are repaired so the
 * result always parses. The helpers build messages with a fixed pid and thread, format into a
 * string that already holds text, and parse the output back with Poco::JSON. Property handling is
 * checked too: how values read back, what is rejected, and that a failed update keeps the previous
 * setting.
 */
#include <gtest/gtest.h>

#include "logging/LogJsonFormatter.h"
#include "logging_test_support.h"

#include <Poco/AutoPtr.h>
#include <Poco/Exception.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/JSONException.h>
#include <Poco/JSON/Object.h>
#include <Poco/JSON/Parser.h>
#include <Poco/LoggingFactory.h>
#include <Poco/Message.h>
#include <Poco/TextIterator.h>
#include <Poco/UTF8Encoding.h>

#include <string>

namespace {

Poco::Message makeMessage(Poco::Message::Priority priority, const std::string& text, long pid = 4242, long tid = 7) {
    Poco::Message message("source", text, priority);
    message.setPid(pid);
    message.setTid(tid);
    return message;
}

std::string format(LogJsonFormatter& formatter, const Poco::Message& message) {
    // The string is pre-filled; the exact expected outputs show that format replaces the content
    // rather than appending to it.
    std::string text = "previous content";
    formatter.format(message, text);
    return text;
}

Poco::JSON::Object::Ptr parse(const std::string& json) {
    Poco::JSON::Parser parser;
    return parser.parse(json).extract<Poco::JSON::Object::Ptr>();
}

// True when every character of the text is a well-formed UTF-8 sequence.
bool isValidUtf8(const std::string& text) {
    Poco::UTF8Encoding encoding;
    Poco::TextIterator it(text, encoding);
    Poco::TextIterator end(text);
    for (; it != end; ++it) {
        if (*it < 0) return false;
    }
    return true;
}

TEST(LoggingJsonFormatterTest, PlainRecordHasFourSortedKeysAndNoBlanks) {
    Poco::AutoPtr<LogJsonFormatter> formatter(new LogJsonFormatter);
    EXPECT_EQ("{\"level\":\"warning\",\"message\":\"disk full\",\"pid\":4242,\"thread\":7}",
              format(*formatter, makeMessage(Poco::Message::PRIO_WARNING, "disk full")));
}

TEST(LoggingJsonFormatterTest, LevelNames) {
    Poco::AutoPtr<LogJsonFormatter> formatter(new LogJsonFormatter);
    // The names are indexed by priority number; both 0 and the out-of-range 9 give "unknown".
    const char* names[] = {"unknown", "fatal", "critical", "error", "warning", "notice", "information", "debug", "trace"};
    for (int priority = 0; priority <= 8; ++priority) {
        Poco::Message message = makeMessage(Poco::Message::PRIO_FATAL, "x");
        message.setPriority(static_cast<Poco::Message::Priority>(priority));
        EXPECT_EQ(names[priority], parse(format(*formatter, message))->getValue<std::string>("level")) << priority;
    }
    EXPECT_EQ("unknown", LogJsonFormatter::levelName(9));
}

TEST(LoggingJsonFormatterTest, TagsSplitAtCommaRunsAndReadBack) {
    Poco::AutoPtr<LogJsonFormatter> formatter(new LogJsonFormatter);
    // Empty pieces between commas are dropped and getProperty rejoins the tags with single commas.
    // In the second case, ",first tag, second ," keeps its inner spaces and becomes "first tag,
    // second ".
    formatter->setProperty(LogJsonFormatter::PROP_TAGS, "a,,b");
    EXPECT_EQ("a,b", formatter->getProperty("tags"));
    EXPECT_EQ("{\"level\":\"error\",\"message\":\"m\",\"pid\":4242,\"tags\":[\"a\",\"b\"],\"thread\":7}",
              format(*formatter, makeMessage(Poco::Message::PRIO_ERROR, "m")));

    formatter->setProperty("tags", ",first tag, second ,");
    EXPECT_EQ("first tag, second ", formatter->getProperty("tags"));
    Poco::JSON::Array::Ptr tags = parse(format(*formatter, makeMessage(Poco::Message::PRIO_ERROR, "m")))->getArray("tags");
    ASSERT_EQ(2u, tags->size());
    EXPECT_EQ("first tag", tags->getElement<std::string>(0));
    EXPECT_EQ(" second ", tags->getElement<std::string>(1));
}

// Once custom JSON is set, tags is always emitted, as [] when there are none; the keys of nested
// objects are sorted too, so eu comes before id.
TEST(LoggingJsonFormatterTest, CustomJsonAddsMembersAndAnEmptyTagList) {
    Poco::AutoPtr<LogJsonFormatter> formatter(new LogJsonFormatter);
    const std::string custom = "{\"service\":\"speed\",\"zone\":{\"id\":3,\"eu\":true},\"level\":\"ignored\",\"pid\":0}";
    formatter->setProperty(LogJsonFormatter::PROP_CUSTOM_JSON, custom);
    EXPECT_EQ(custom, formatter->getProperty("customJson"));
    // Custom keys named like the fixed ones are replaced by the message's values.
    EXPECT_EQ("{\"level\":\"information\",\"message\":\"up\",\"pid\":4242,\"service\":\"speed\",\"tags\":[],"
              "\"thread\":7,\"zone\":{\"eu\":true,\"id\":3}}",
              format(*formatter, makeMessage(Poco::Message::PRIO_INFORMATION, "up")));
}

// The two properties may be set in either order: both formatters produce the same line.
TEST(LoggingJsonFormatterTest, TagsAndCustomJsonCombineInEitherOrder) {
    Poco::AutoPtr<LogJsonFormatter> tagsFirst(new LogJsonFormatter);
    tagsFirst->setProperty("tags", "eu,prod");
    tagsFirst->setProperty("customJson", "{\"host\":\"h1\"}");
    Poco::AutoPtr<LogJsonFormatter> customFirst(new LogJsonFormatter);
    customFirst->setProperty("customJson", "{\"host\":\"h1\"}");
    customFirst->setProperty("tags", "eu,prod");
    const std::string expected =
        "{\"host\":\"h1\",\"level\":\"debug\",\"message\":\"d\",\"pid\":4242,\"tags\":[\"eu\",\"prod\"],\"thread\":7}";
    EXPECT_EQ(expected, format(*tagsFirst, makeMessage(Poco::Message::PRIO_DEBUG, "d")));
    EXPECT_EQ(expected, format(*customFirst, makeMessage(Poco::Message::PRIO_DEBUG, "d")));
}

// Only a JSON object is accepted: an array fails the cast to an object, a truncated text or a bare
// string fails to parse, and 5000 levels of nesting are refused. After each failure the previous
// object stays in use.
TEST(LoggingJsonFormatterTest, InvalidCustomJsonThrowsAndKeepsThePreviousObject) {
    Poco::AutoPtr<LogJsonFormatter> formatter(new LogJsonFormatter);
    formatter->setProperty("customJson", "{\"a\":1}");
    EXPECT_THROW(formatter->setProperty("customJson", "[1,2]"), Poco::BadCastException);
    EXPECT_THROW(formatter->setProperty("customJson", "{\"a\":"), Poco::Exception);
    EXPECT_THROW(formatter->setProperty("customJson", "\"text\""), Poco::Exception);
    EXPECT_THROW(formatter->setProperty("customJson", std::string(5000, '[') + std::string(5000, ']')),
                 Poco::Exception);
    EXPECT_EQ("{\"a\":1}", formatter->getProperty("customJson"));
    EXPECT_EQ("{\"a\":1,\"level\":\"fatal\",\"message\":\"x\",\"pid\":4242,\"tags\":[],\"thread\":7}",
              format(*formatter, makeMessage(Poco::Message::PRIO_FATAL, "x")));
    EXPECT_THROW(formatter->setProperty("pattern", "%t"), Poco::PropertyNotSupportedException);
}

// The tag also holds a stray byte, so both the message and the tags array go through the repair.
TEST(LoggingJsonFormatterTest, InvalidUtf8AndControlBytesStillGiveValidJson) {
    Poco::AutoPtr<LogJsonFormatter> formatter(new LogJsonFormatter);
    formatter->setProperty("tags", "t\xFE");
    const std::string text = std::string("quote\" back\\ nl\n tab\t nul") + '\0' + "\x01\x1F del\x7F" +
                             " e-acute \xC3\xA9 euro \xE2\x82\xAC stray \xFF \x80 cut \xE2\x82 surrogate \xED\xA0\x80"
                             " overlong \xC0\xAF end";
    const std::string json = format(*formatter, makeMessage(Poco::Message::PRIO_NOTICE, text));

    EXPECT_TRUE(isValidUtf8(json)) << json;
    // Checking each byte rules out raw control characters, so NUL, tab and newline must have been
    // escaped.
    for (unsigned char c : json) EXPECT_GE(c, 0x20) << "raw control byte in " << json;

    Poco::JSON::Object::Ptr record = parse(json);
    // Well-formed characters come back unchanged; every stray byte comes back
    // as the code point of the same value.
    const std::string expected = std::string("quote\" back\\ nl\n tab\t nul") + '\0' + "\x01\x1F del\x7F" +
                                 " e-acute \xC3\xA9 euro \xE2\x82\xAC stray \xC3\xBF \xC2\x80 cut \xC3\xA2\xC2\x82"
                                 " surrogate \xC3\xAD\xC2\xA0\xC2\x80 overlong \xC3\x80\xC2\xAF end";
    EXPECT_EQ(expected, record->getValue<std::string>("message"));
    EXPECT_EQ("t\xC3\xBE", record->getArray("tags")->getElement<std::string>(0));
    EXPECT_EQ("notice", record->getValue<std::string>("level"));
}

// Well-formed sequences pass unchanged, including a 4-byte one at the top of the range. Sequences
// above that range, overlong or cut short are treated as stray bytes, one code point per byte.
TEST(LoggingJsonFormatterTest, ToValidUtf8KeepsWellFormedTextAsIs) {
    const std::string cases[] = {"", "plain", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF",
                                 "\xED\x9F\xBF"};
    for (const std::string& text : cases) EXPECT_EQ(text, LogJsonFormatter::toValidUtf8(text)) << text;
    const struct {
        std::string in;
        std::string out;
    } stray[] = {
        {"\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},  // above U+10FFFF
        {"\xE0\x80\xAF", "\xC3\xA0\xC2\x80\xC2\xAF"},              // overlong
        {"\xF0\x9F\x98", "\xC3\xB0\xC2\x9F\xC2\x98"},              // cut short
    };
    for (const auto& c : stray) EXPECT_EQ(c.out, LogJsonFormatter::toValidUtf8(c.in));
}

// Registration is needed before the default factory can create the formatter from its class name.
TEST(LoggingJsonFormatterTest, RegisteredUnderItsClassName) {
    logging_test::registerLoggingPluginsOnce();
    Poco::AutoPtr<Poco::Formatter> formatter = Poco::LoggingFactory::defaultFactory().createFormatter("LogJsonFormatter");
    ASSERT_TRUE(dynamic_cast<LogJsonFormatter*>(formatter.get()) != nullptr);
}

}  // namespace
