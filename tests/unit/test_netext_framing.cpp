// Framing rules for what a client sends: HTTP body lengths, head line ends
// and WebSocket frame heads.
#include "netext/framing/HttpFraming.h"
#include "netext/framing/WebSocketFrameReader.h"
#include "loopback_pair.h"

#include <Poco/Net/MessageHeader.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace
{
TEST(HttpFraming, ContentLengthMustBeOnePlainNumber)
{
    struct Case
    {
        std::vector<std::string> values;
        bool valid;
    };
    const std::vector<Case> cases = {
        {{}, true},
        {{"0"}, true},
        {{"200000"}, true},
        {{"9223372036854775807"}, true},
        {{"12", "12"}, true},
        {{"abc"}, false},
        {{"0x10"}, false},
        {{"-5"}, false},
        {{"+5"}, false},
        {{""}, false},
        {{"1 2"}, false},
        {{"5,5"}, false},
        {{"9223372036854775808"}, false},
        {{"12345678901234567890"}, false},
        {{"10", "11"}, false},
        {{"10", "abc"}, false},
    };
    for (const Case& c : cases)
    {
        Poco::Net::MessageHeader header;
        header.set("Host", "127.0.0.1");
        for (const std::string& value : c.values)
            header.add(c.values.size() % 2 ? "Content-Length" : "content-length", value);
        std::string shown;
        for (const std::string& value : c.values)
            shown += "[" + value + "]";
        EXPECT_EQ(hasValidContentLength(header), c.valid) << shown;
    }
}

TEST(HttpFraming, RequestBodyEndsWhereEveryReaderSeesItEnd)
{
    using Kind = RequestBodyFraming::Kind;
    struct Case
    {
        const char* name;
        std::vector<std::pair<std::string, std::string>> fields;
        Kind kind;
        int64_t length;
    };
    const std::vector<Case> cases = {
        {"no framing field", {}, Kind::None, 0},
        {"length zero", {{"Content-Length", "0"}}, Kind::None, 0},
        {"length", {{"Content-Length", "48"}}, Kind::Length, 48},
        {"same length twice", {{"Content-Length", "48"}, {"content-length", "48"}}, Kind::Length, 48},
        {"chunked", {{"Transfer-Encoding", "chunked"}}, Kind::Chunked, 0},
        {"chunked in capitals", {{"transfer-encoding", "CHUNKED"}}, Kind::Chunked, 0},
        {"length is no number", {{"Content-Length", "4 8"}}, Kind::Invalid, 0},
        {"two lengths", {{"Content-Length", "4"}, {"Content-Length", "8"}}, Kind::Invalid, 0},
        {"length and chunked", {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}}, Kind::Invalid, 0},
        {"chunked and length zero", {{"Transfer-Encoding", "chunked"}, {"Content-Length", "0"}}, Kind::Invalid, 0},
        {"other coding", {{"Transfer-Encoding", "gzip"}}, Kind::Invalid, 0},
        {"coding list", {{"Transfer-Encoding", "gzip, chunked"}}, Kind::Invalid, 0},
        {"identity", {{"Transfer-Encoding", "identity"}}, Kind::Invalid, 0},
        {"chunked twice", {{"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "chunked"}}, Kind::Invalid, 0},
        {"empty coding", {{"Transfer-Encoding", ""}}, Kind::Invalid, 0},
        {"blank before the colon of the length", {{"Content-Length ", "48"}}, Kind::Invalid, 0},
        {"tab before the colon of the coding", {{"Transfer-Encoding\t", "chunked"}}, Kind::Invalid, 0},
        {"blank in another name", {{"X-Note ", "1"}, {"Content-Length", "3"}}, Kind::Length, 3},
        {"a longer name", {{"Content-Lengths", "3"}}, Kind::None, 0},
    };
    for (const Case& c : cases)
    {
        Poco::Net::MessageHeader header;
        header.set("Host", "127.0.0.1");
        for (const auto& field : c.fields)
            header.add(field.first, field.second);
        const RequestBodyFraming framing = requestBodyFraming(header);
        EXPECT_EQ(framing.kind, c.kind) << c.name;
        EXPECT_EQ(framing.length, c.length) << c.name;
    }
}

TEST(HttpFraming, EveryHeadLineEndsWithCrLfAndNoneIsFolded)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 4", true}, // a line not yet ended
        {"GET / HTTP/1.1\r\nX-Note: a b\t c \r\n\r\n", true},   // blanks inside a line
        {"GET / HTTP/1.1\nHost: x\n\n", false},
        {"GET / HTTP/1.1\r\nHost: x\nContent-Length: 48\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nHost: x\rContent-Length: 48\r\n\r\n", false},
        {"GET / HTTP/1.1\r\r\n\r\n", false},
        {"GET / HTTP/1.1\r\n\n", false},
        {"\n", false},
        {"GET / HTTP/1.1\r", false}, // a CR left open at the end
        // Folded lines: the field before would take them, or another reader
        // would see a field of their own.
        {"GET / HTTP/1.1\r\nX-A: a\r\n Content-Length: 48\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nX-A: a\r\n\tb\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nTransfer-Encoding:\r\n chunked\r\n\r\n", false},
        {"GET / HTTP/1.1\r\n Host: x\r\n\r\n", false}, // before the first field
        {" GET / HTTP/1.1\r\nHost: x\r\n\r\n", false},  // the request line
        {"GET / HTTP/1.1\r\nHost: x\r\n ", false},      // seen as soon as it arrives
        // A field line without a colon: skipped by one reader, the end of
        // the field before to another.
        {"GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nContent-Length 5\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nX:\r\n\r\n", true}, // an empty value
        {"GET /a:b HTTP/1.1\r\n\r\n", true},     // the request line needs none
        {"GET / HTTP/1.1\r\nNoColon", true},       // judged once the line ends
        // An encoded word in a framing value: a reader that decodes such
        // words would take it for a length or a coding.
        {"GET / HTTP/1.1\r\nContent-Length: =?54\r\n\r\n", false},
        {"GET / HTTP/1.1\r\ncontent-LENGTH:=?utf-8?q?5?=\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: =?x?q?chunked?=\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nContent-Length: 5=?", false},      // seen as soon as it arrives
        {"GET /?a=? HTTP/1.1\r\nReferer: /?q=?\r\n\r\n", true}, // elsewhere: kept
        {"GET / HTTP/1.1\r\nContent-Lengths: =?5\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nX-Content-Length: =?5\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nContent-Length: 5\r\nX: =?\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nContent-Length: = ?5\r\n\r\n", true}, // not a word: refused as a length
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(hasStrictHeadLines(c.first), c.second) << c.first;
        // Byte by byte, as the header stream checks: a CR left open is not
        // yet broken, as the LF may still come.
        HeadLines lines;
        for (const char ch : c.first)
            lines.add(ch);
        EXPECT_EQ(!lines.broken(), c.second || (!c.first.empty() && c.first.back() == '\r')) << c.first;
        lines.reset();
        EXPECT_FALSE(lines.broken());
        lines.add(' ');
        EXPECT_TRUE(lines.broken()) << "reset starts a line";
    }
}

TEST(HttpFraming, ChunkSizeLineIsHexDigitsAndAnExtensionAfterOptionalBlanks)
{
    const std::vector<std::pair<std::string, int64_t>> cases = {
        {"0", 0},
        {"5", 5},
        {"000a", 10},
        {"2A00", 0x2A00},
        {"ff;name=value", 255},
        {"1;", 1},
        {"3;a;b=\"c d\"", 3},
        {"7fffffffffffffff", INT64_MAX},
        {"00000000000000000001", 1}, // leading zeros do not overflow
        {"5 ;name=value", 5},         // blanks may stand before an extension
        {"5\t;x", 5},
        {"5 \t ;a=b", 5},
        {"", -1},
        {";ext", -1},
        {"5 ", -1},
        {"5\t", -1},
        {"5  ", -1},
        {"5 \t", -1},
        {"5 x", -1},
        {"5 5;x", -1},
        {" ;ext", -1},
        {" 5", -1},
        {"0x5", -1},
        {"-5", -1},
        {"+5", -1},
        {"5g", -1},
        {"5,5", -1},
        {"8000000000000000", -1},
        {"FFFFFFFFFFFFFFFFF", -1},
        {std::string("5\0", 2), -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseChunkSizeLine(c.first), c.second) << "[" << c.first << "]";
}

TEST(HttpFraming, RequestVersionIsHttpAndTwoDigits)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {"HTTP/1.1", true}, {"HTTP/1.0", true},   {"HTTP/1.2", true},   {"HTTP/2.0", true},
        {"/ping", false},   {"HTTP/1.1 ", false}, {"HTTP/11", false},   {"http/1.1", false},
        {"HTTP/1.", false}, {"HTTP/1.1x", false}, {"HTTP/x.1", false},  {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isHttpVersion(c.first), c.second) << "[" << c.first << "]";
}

TEST(HttpFraming, OnlyVersionsOfMajorOneAreServedAndLaterMinorsAsOnePointOne)
{
    const std::vector<std::pair<std::string, HttpVersion>> cases = {
        {"HTTP/1.0", HttpVersion::Http10},      {"HTTP/1.1", HttpVersion::Http11},
        {"HTTP/1.2", HttpVersion::Http11},      {"HTTP/1.9", HttpVersion::Http11},
        {"HTTP/0.9", HttpVersion::Unsupported}, {"HTTP/2.0", HttpVersion::Unsupported},
        {"HTTP/9.9", HttpVersion::Unsupported}, {"HTTP/1", HttpVersion::Malformed},
        {"HTTP/11", HttpVersion::Malformed},    {"HTTP/1.a", HttpVersion::Malformed},
        {"http/1.1", HttpVersion::Malformed},   {"HTTP/", HttpVersion::Malformed},
        {"Host:", HttpVersion::Malformed},      {"", HttpVersion::Malformed},
    };
    for (const auto& c : cases)
        EXPECT_EQ(readHttpVersion(c.first), c.second) << "[" << c.first << "]";
}

TEST(WebSocketFrameRules, EveryBrokenRuleIsNamedAndFragmentsAreTracked)
{
    constexpr unsigned char FIN = 0x80, MASK = 0x80;
    struct Case
    {
        unsigned char first;
        unsigned char second;
        bool inMessage;
        bool valid;
        bool inMessageAfter;
    };
    const std::vector<Case> cases = {
        {FIN | 0x1, MASK | 5, false, true, false},     // text
        {FIN | 0x2, MASK | 127, false, true, false},   // binary, long
        {0x2, MASK | 10, false, true, true},           // first fragment
        {0x0, MASK | 10, true, true, true},            // middle fragment
        {FIN | 0x0, MASK | 10, true, true, false},     // last fragment
        {FIN | 0x9, MASK | 125, true, true, true},     // ping inside a message
        {FIN | 0x8, MASK | 2, false, true, false},     // close
        {FIN | 0xA, MASK | 0, false, true, false},     // pong
        {FIN | 0x1, 5, false, false, false},           // unmasked
        {FIN | 0x40 | 0x1, MASK | 5, false, false, false}, // reserved bit
        {FIN | 0x10 | 0x2, MASK | 5, false, false, false}, // reserved bit
        {FIN | 0x3, MASK | 5, false, false, false},    // reserved data opcode
        {FIN | 0xB, MASK | 5, false, false, false},    // reserved control opcode
        {0x9, MASK | 5, false, false, false},          // fragmented ping
        {FIN | 0x9, MASK | 126, false, false, false},  // ping over 125 bytes
        {FIN | 0x8, MASK | 127, false, false, false},  // close over 125 bytes
        {FIN | 0x0, MASK | 5, false, false, false},    // orphan continuation
        {FIN | 0x1, MASK | 5, true, false, true},      // new message inside one
        {0x2, MASK | 5, true, false, true},            // new fragmented message inside one
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        const Case& c = cases[i];
        bool inMessage = c.inMessage;
        const std::string broken = checkClientFrameHead(c.first, c.second, inMessage);
        EXPECT_EQ(broken.empty(), c.valid) << "case " << i << ": " << broken;
        if (c.valid)
        {
            EXPECT_EQ(inMessage, c.inMessageAfter) << "case " << i;
        }
    }
}
} // namespace

// Frames that came in with the upgrade's head are handed to the reader
// before it takes over; one may end in them and go on in the socket.
TEST(WebSocketFrameReaderTest, EarlyBytesAreReadBeforeTheSocketWhereverTheySplitAFrame)
{
    const auto masked = [](const std::string& text) {
        const unsigned char mask[4] = {1, 2, 3, 4};
        std::string frame = {static_cast<char>(0x81), static_cast<char>(0x80 | text.size())};
        frame.append(reinterpret_cast<const char*>(mask), 4);
        for (std::size_t i = 0; i < text.size(); ++i)
            frame += static_cast<char>(text[i] ^ mask[i % 4]);
        return frame;
    };
    const std::string bytes = masked("PING 1") + masked("GETIP");
    for (std::size_t split = 0; split <= bytes.size(); ++split)
    {
        SCOPED_TRACE(split);
        LoopbackPair pair;
        WebSocketFrameReader reader(pair.client, 1024, 64);
        reader.takeFirst(bytes.substr(0, split));
        if (split < bytes.size())
            pair.server.sendBytes(bytes.data() + split, static_cast<int>(bytes.size() - split));
        pair.server.shutdownSend();
        WebSocketFrameReader::Frame frame;
        ASSERT_TRUE(reader.receive(frame));
        EXPECT_EQ(frame.head, "PING 1");
        ASSERT_TRUE(reader.receive(frame));
        EXPECT_EQ(frame.head, "GETIP");
        EXPECT_FALSE(reader.receive(frame)) << "the end of the stream after both";
    }
}
