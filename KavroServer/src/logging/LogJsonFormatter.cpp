/*
 * Turns each log message into one compact JSON object, built from a shared custom object plus
 * members taken from the message. setProperty replaces, under the mutex, the custom object parsed
 * from "customJson" and the tag list from "tags". Both paths rewrite the custom object's "tags"
 * member from the current list. format copies the custom members under the same mutex and then
 * adds message, pid, thread and level, which override custom members of the same names. Tag and
 * message text passes through toValidUtf8, so the output is well-formed UTF-8.
 */
#include "logging/LogJsonFormatter.h"

#include <Poco/Instantiator.h>
#include <Poco/JSON/Array.h>
#include <Poco/JSON/ParseHandler.h>
#include <Poco/JSON/Parser.h>
#include <Poco/LoggingFactory.h>
#include <Poco/Message.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>

#include <sstream>
#include <typeinfo>

const std::string LogJsonFormatter::PROP_TAGS = "tags";
const std::string LogJsonFormatter::PROP_CUSTOM_JSON = "customJson";

namespace
{

// Nesting limit given to the JSON parser for customJson, bounding how deep a configured object may
// go.
const std::size_t kMaxCustomJsonDepth = 4096;

Poco::JSON::Array::Ptr makeTagArray(const std::vector<std::string>& tags)
{
    Poco::JSON::Array::Ptr array = new Poco::JSON::Array;
    for (const std::string& tag : tags)
        array->add(tag);
    return array;
}

// Length of the well-formed UTF-8 sequence starting at text[pos], or 0 when the
// byte there does not start one (overlong forms, surrogates and code points
// above U+10FFFF are not well-formed).
std::size_t utf8SequenceLength(const std::string& text, std::size_t pos)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    const std::size_t left = text.size() - pos;
    if (lead < 0x80)
        return 1;
    // C0 and C1 are excluded as leads because they could only encode code points below U+0080,
    // which would be overlong forms.
    if (lead >= 0xC2 && lead <= 0xDF)
        return (left >= 2 && (byte(pos + 1) & 0xC0) == 0x80) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF)
    {
        if (left < 3)
            return 0;
        const unsigned char second = byte(pos + 1);
        // After E0 the second byte must be A0 or higher, since anything lower is overlong. After
        // ED it must be at most 9F, since higher would encode the surrogates U+D800 to U+DFFF.
        // Example: E0 80 80 returns 0, while E2 82 AC returns 3.
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        if (second < low || second > high || (byte(pos + 2) & 0xC0) != 0x80)
            return 0;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4)
    {
        if (left < 4)
            return 0;
        const unsigned char second = byte(pos + 1);
        // After F0 the second byte starts at 90 to exclude overlong forms. After F4 it stops at
        // 8F, so the code point stays at or below U+10FFFF.
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        if (second < low || second > high || (byte(pos + 2) & 0xC0) != 0x80 || (byte(pos + 3) & 0xC0) != 0x80)
            return 0;
        return 4;
    }
    // Reached by a continuation byte 80 to BF in lead position and by the leads C0, C1 and F5 to
    // FF.
    return 0;
}

} // namespace

// The custom object starts empty, so until a property is set the record has no "tags" member.
LogJsonFormatter::LogJsonFormatter()
    : m_custom(new Poco::JSON::Object)
{
}

LogJsonFormatter::~LogJsonFormatter() = default;

void LogJsonFormatter::registerFormatter()
{
    Poco::LoggingFactory::defaultFactory().registerFormatterClass(
        "LogJsonFormatter", new Poco::Instantiator<LogJsonFormatter, Poco::Formatter>);
}

void LogJsonFormatter::setProperty(const std::string& name, const std::string& value)
{
    if (name == PROP_TAGS)
    {
        // Empty pieces are dropped ("a,,b" gives two tags), but spaces around a tag are kept as
        // part of it.
        Poco::StringTokenizer pieces(value, ",", Poco::StringTokenizer::TOK_IGNORE_EMPTY);
        std::vector<std::string> tags;
        for (const std::string& piece : pieces)
            tags.push_back(toValidUtf8(piece));
        Poco::FastMutex::ScopedLock lock(m_mutex);
        m_tags = tags;
        // The shared custom object is changed in place under the lock. format reads it under the
        // same lock, so a record sees either the old tags or the new ones.
        m_custom->set("tags", makeTagArray(m_tags));
    }
    else if (name == PROP_CUSTOM_JSON)
    {
        // Parsed outside the lock; a text that is not a JSON object throws
        // here and leaves the current custom object in place.
        Poco::JSON::Parser parser(new Poco::JSON::ParseHandler(false));
        parser.setDepth(kMaxCustomJsonDepth);
        Poco::Dynamic::Var result = parser.parse(value);
        // A well-formed array or scalar parses without error but is refused here, and the old
        // object is kept.
        if (result.type() != typeid(Poco::JSON::Object::Ptr))
            throw Poco::BadCastException("customJson is not a JSON object", value);
        Poco::JSON::Object::Ptr custom = result.extract<Poco::JSON::Object::Ptr>();
        Poco::FastMutex::ScopedLock lock(m_mutex);
        m_custom = custom;
        m_customJson = value;
        // Setting tags after parsing means a "tags" member in the custom JSON is always replaced
        // by the configured list, which is an empty array when no tags were set.
        m_custom->set("tags", makeTagArray(m_tags));
    }
    else
    {
        Poco::Formatter::setProperty(name, value);
    }
}

std::string LogJsonFormatter::getProperty(const std::string& name) const
{
    if (name == PROP_TAGS)
    {
        Poco::FastMutex::ScopedLock lock(m_mutex);
        // Joins with commas the tags as stored, after UTF-8 repair and without empty pieces, not
        // the raw property text.
        return Poco::cat(std::string(","), m_tags.begin(), m_tags.end());
    }
    if (name == PROP_CUSTOM_JSON)
    {
        Poco::FastMutex::ScopedLock lock(m_mutex);
        return m_customJson;
    }
    return Poco::Formatter::getProperty(name);
}

void LogJsonFormatter::format(const Poco::Message& message, std::string& text)
{
    // Keys are kept in a sorted map (no insertion order), so the record's keys
    // come out in ascending byte order.
    Poco::JSON::Object record;
    {
        Poco::FastMutex::ScopedLock lock(m_mutex);
        // Copying under the lock lets stringify below run without it while setProperty may swap or
        // change the object.
        for (const auto& member : *m_custom)
            record.set(member.first, member.second);
    }
    record.set("message", toValidUtf8(message.getText()));
    record.set("pid", message.getPid());
    record.set("thread", message.getTid());
    record.set("level", levelName(message.getPriority()));

    std::ostringstream out;
    record.stringify(out, 0);
    text = out.str();
}

std::string LogJsonFormatter::levelName(int priority)
{
    switch (priority)
    {
    case Poco::Message::PRIO_FATAL: return "fatal";
    case Poco::Message::PRIO_CRITICAL: return "critical";
    case Poco::Message::PRIO_ERROR: return "error";
    case Poco::Message::PRIO_WARNING: return "warning";
    case Poco::Message::PRIO_NOTICE: return "notice";
    case Poco::Message::PRIO_INFORMATION: return "information";
    case Poco::Message::PRIO_DEBUG: return "debug";
    case Poco::Message::PRIO_TRACE: return "trace";
    // Priority 0 and any value outside 1 to 8 end here.
    default: return "unknown";
    }
}

std::string LogJsonFormatter::toValidUtf8(const std::string& text)
{
    std::string result;
    // The result is at least as long as the input, because each stray byte grows into two.
    result.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size())
    {
        const std::size_t length = utf8SequenceLength(text, pos);
        if (length > 0)
        {
            result.append(text, pos, length);
            pos += length;
        }
        else
        {
            // A stray byte 0x80 to 0xFF becomes the two-byte form of U+0080..U+00FF.
            const unsigned char value = static_cast<unsigned char>(text[pos]);
            // Example: a lone E9 becomes C3 A9 (U+00E9). A cut-off sequence E2 82 at the end is
            // not well-formed, so E2 becomes C3 A2 and then 82 becomes C2 82.
            result += static_cast<char>(0xC0 | (value >> 6));
            result += static_cast<char>(0x80 | (value & 0x3F));
            ++pos;
        }
    }
    return result;
}
