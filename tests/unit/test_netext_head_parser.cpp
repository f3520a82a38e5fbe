// The one reader of request heads: it splits and bounds a head as the
// framework's request parser does (the same parts, limits and refusals, the
// stream left at the same byte), and takes every field value as the client
// sent it, where the framework's parser decodes encoded words.
#include "netext/framing/RequestHeadParser.h"

#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/NetException.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace
{
using namespace std::string_literals;

// What a reader made of a head: the refusal (empty when none), the parts
// and fields it read, and the bytes it left in the stream.
struct Reading
{
    std::string refusal;
    std::string method;
    std::string target;
    std::string version;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string left;
};

template <typename Read>
Reading readWith(const std::string& bytes, Read read)
{
    Reading reading;
    std::istringstream in(bytes);
    Poco::Net::HTTPRequest request;
    try
    {
        read(in, request);
    }
    catch (const Poco::Net::NoMessageException&)
    {
        reading.refusal = "no message";
        return reading;
    }
    catch (const Poco::Net::MessageException&)
    {
        reading.refusal = "message";
        return reading;
    }
    reading.method = request.getMethod();
    reading.target = request.getURI();
    reading.version = request.getVersion();
    for (const auto& field : request)
        reading.fields.emplace_back(field.first, field.second);
    reading.left.assign(std::istreambuf_iterator<char>(in.rdbuf()), std::istreambuf_iterator<char>());
    return reading;
}

Reading ours(const std::string& bytes)
{
    return readWith(bytes, [](std::istream& in, Poco::Net::HTTPRequest& request) {
        parseRequestHead(*in.rdbuf(), request);
    });
}

Reading frameworks(const std::string& bytes)
{
    return readWith(bytes, [](std::istream& in, Poco::Net::HTTPRequest& request) { request.read(in); });
}

std::string fields(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += "X-F" + std::to_string(i) + ": v\r\n";
    return text;
}

void expectSame(const Reading& a, const Reading& b, const std::string& name)
{
    EXPECT_EQ(a.refusal, b.refusal) << name;
    EXPECT_EQ(a.method, b.method) << name;
    EXPECT_EQ(a.target, b.target) << name;
    EXPECT_EQ(a.version, b.version) << name;
    EXPECT_EQ(a.fields, b.fields) << name;
    EXPECT_EQ(a.left, b.left) << name;
}
} // namespace

TEST(RequestHeadParser, SplitsBoundsAndRefusesHeadsAsTheFrameworksParser)
{
    const std::string line = "GET / HTTP/1.1\r\n";
    const struct
    {
        const char* name;
        std::string bytes;
        bool refused;
    } cases[] = {
        {"plain head and a body behind it", "GET /ping?a=b HTTP/1.1\r\nHost: h\r\nUser-Agent: a b\r\n\r\nBODY", false},
        {"blank lines before the request line", "\r\n\r\nGET / HTTP/1.1\r\nA: b\r\n\r\n", false},
        {"runs of blanks in the request line", "GET \t /x\t\tHTTP/1.0 \r\n\r\n", false},
        {"words after the version", "GET / HTTP/1.1 and more\r\nA: b\r\n\r\n", false},
        {"blanks around values", line + "A: \t\v\f v a l \t\v\f\r\nB:\r\nC:   \r\nD:x\r\n\r\n", false},
        {"blanks in a name are kept", line + "A b : c\r\n\r\n", false},
        {"a line without a colon", line + "NoColon\r\nA: b\r\n\r\n", false},
        {"bare LF line ends", "GET / HTTP/1.1\nA: b\nC: d\n\nBODY", false},
        {"fields of one name in order", line + "A: 1\r\na: 2\r\nA: 3\r\n\r\n", false},
        {"bytes past ASCII and NUL", "GET /\xff HTTP/1.1\r\nA: \x00\x80\xff z\r\n\r\n"s, false},
        {"a lone = or ? in values", line + "A: =\r\nB: ?=\r\nC: ?\r\n\r\n", false},
        {"the end inside a value", line + "A: b", false},
        {"method of 32", std::string(32, 'M') + " / HTTP/1.1\r\n\r\n", false},
        {"target of 16384", "GET /" + std::string(16383, 't') + " HTTP/1.1\r\n\r\n", false},
        {"name of 256", line + std::string(256, 'n') + ": v\r\n\r\n", false},
        {"value of 8192", line + "A: " + std::string(8192, 'v') + "\r\n\r\n", false},
        {"blanks before a value, past its bound", line + "A:" + std::string(9000, ' ') + "v\r\n\r\n", false},
        {"100 fields", line + fields(100) + "\r\n", false},

        {"nothing", "", true},
        {"blanks only", " \r\n", true},
        {"method alone", "GET", true},
        {"no version", "GET /ping", true},
        {"method of 33", std::string(33, 'M') + " / HTTP/1.1\r\n\r\n", true},
        {"target of 16385", "GET /" + std::string(16384, 't') + " HTTP/1.1\r\n\r\n", true},
        {"version of 9", "GET / HTTP/1.10\r\n\r\n", true},
        {"name of 257", line + std::string(257, 'n') + ": v\r\n\r\n", true},
        {"the end inside a name", line + "Name", true},
        {"value of 8193", line + "A: " + std::string(8193, 'v') + "\r\n\r\n", true},
        {"a CR inside a value", line + "A: b\rc\r\n\r\n", true},
        {"101 fields", line + fields(101) + "\r\n", true},
        {"100 fields and a line without a colon", line + fields(100) + "NoColon\r\n\r\n", true},
    };
    for (const auto& c : cases)
    {
        const Reading reading = ours(c.bytes);
        EXPECT_EQ(!reading.refusal.empty(), c.refused) << c.name;
        expectSame(reading, frameworks(c.bytes), c.name);
    }
    EXPECT_EQ(ours("").refusal, "no message");
    // The caller's line rules refuse what follows a blank at a line's start;
    // the parser takes it as a line of its own, never as part of the value
    // before (the framework's parser unfolds it).
    const Reading folded = ours(line + "A: b\r\n Content-Length: 5\r\n\tc\r\n\r\n");
    const std::vector<std::pair<std::string, std::string>> expected = {{"A", "b"}, {" Content-Length", "5"}};
    EXPECT_EQ(folded.fields, expected);
}

TEST(RequestHeadParser, EveryValueIsTheBytesSentEncodedWordsIncluded)
{
    // Words that decode to line ends, a head and a body of their own, a
    // NUL, or the keywords fields act on: each is read as it came.
    const std::vector<std::string> values = {
        "=?utf-8?q?x-a=0D=0AX-Injected:=20yes=0D=0ASet-Cookie:=20sid=3Devil?=",
        "=?utf-8?B?eA0KU2V0LUNvb2tpZTogc2Vzc2lvbj1hdHRhY2tlcg0KQ29udGVudC1MZW5ndGg6IDUNCg0KSEVMTE8=?=",
        "=?utf-8?q?x=0Ay?=",
        "=?utf-8?q?x=00y?=",
        "=?utf-8?q?close?=",
        "=?utf-8?Q?100-continue?=",
        "=?iso-8859-1?q?websocket?=",
        "=?utf-8?b?MTM=?=",
        "a =?utf-8?q?b?= c",
        // Not even a word, which the framework's parser shortens all the same.
        "a=?b",
        "=?",
    };
    for (const std::string& value : values)
    {
        const Reading reading = ours("GET / HTTP/1.1\r\nConnection: " + value + "\r\nX-Other: " + value + "\r\n\r\n");
        ASSERT_EQ(reading.refusal, "") << value;
        const std::vector<std::pair<std::string, std::string>> expected = {{"Connection", value},
                                                                           {"X-Other", value}};
        EXPECT_EQ(reading.fields, expected);
    }
}

TEST(RequestHeadParser, AFieldValueIsTheTextAfterTheColonWithoutTheBlanksAround)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"v", "v"},
        {" \t\v\fv w\t \v\f\r\n", "v w"},
        {"\r\n", ""},
        {"=?utf-8?q?a?=", "=?utf-8?q?a?="},
        {" a\0b "s, "a\0b"s},
        {"\xa0v\xa0", "\xa0v\xa0"}, // no blank past ASCII
    };
    for (const auto& [text, value] : cases)
        EXPECT_EQ(fieldValueOf(text), value) << text;
}
