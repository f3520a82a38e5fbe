// Framing rules for what a client sends: HTTP body lengths and WebSocket frame heads.
#include "netext/HttpFraming.h"
#include "netext/WebSocketFrameReader.h"

#include <Poco/Net/MessageHeader.h>
#include <gtest/gtest.h>

#include <string>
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
