// Prefix test, log escaping, secret masking and comparison, and address
// conversion of the line protocol.
#include "line/ConstantTimeCompare.h"
#include "connection/KavroServerConnection.h"
#include "line/LineText.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
TEST(LineText, StartsWithIsAnExactBytePrefixTest)
{
    struct Case
    {
        std::string text;
        std::string prefix;
        bool expected;
    };
    // An empty prefix matches any text, including empty text. Case matters, and a text shorter
    // than the prefix never matches.
    const Case cases[] = {
        {"PING 1", "PING ", true}, {"PING", "PING ", false}, {"ping 1", "PING ", false}, {"", "", true},
        {"x", "", true},           {"HI", "HI", true},       {"H", "HI", false},         {"QUITTING", "QUIT", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(starts_with(c.text, c.prefix), c.expected) << '"' << c.text << "\" / \"" << c.prefix << '"';
}

TEST(LineText, LoggedClientTextShowsOnlyPrintableAscii)
{
    EXPECT_EQ(escapeForLog("HI abc-~ "), "HI abc-~ ");
    // Each byte outside printable ASCII becomes <0xNN> with two lower-case hex digits, including
    // NUL, CR, LF, 0x7f and every byte from 0x80 up.
    EXPECT_EQ(escapeForLog(std::string("a\0b", 3)), "a<0x00>b");
    EXPECT_EQ(escapeForLog("\r\n\x7f\x80\xff"), "<0x0d><0x0a><0x7f><0x80><0xff>");
}

TEST(LineText, AdminPasswordIsMaskedInLoggedInput)
{
    // The word after "ADMIN " becomes *** even when it is empty. "ADMINX" is not matched, and
    // other commands stay as they are.
    EXPECT_EQ(maskSecrets("ADMIN s3cret STATS"), "ADMIN *** STATS");
    EXPECT_EQ(maskSecrets("ADMIN s3cret"), "ADMIN ***");
    EXPECT_EQ(maskSecrets("ADMIN  STATS"), "ADMIN *** STATS");
    EXPECT_EQ(maskSecrets("ADMINX s3cret STATS"), "ADMINX s3cret STATS");
    EXPECT_EQ(maskSecrets("PING 1"), "PING 1");
    // Masking comes before escaping, so the control byte inside the password disappears with it,
    // while the one after STATS is shown as <0x02>.
    EXPECT_EQ(loggableInput("ADMIN p\x01w STATS\x02"), "ADMIN *** STATS<0x02>");
}

TEST(LineText, SecretsCompareByContent)
{
    EXPECT_TRUE(constantTimeEquals("s3cret", "s3cret"));
    EXPECT_TRUE(constantTimeEquals("", ""));
    EXPECT_FALSE(constantTimeEquals("s3cret", "s3creT"));
    // Texts of different lengths are unequal, and the bytes after a NUL are still compared.
    EXPECT_FALSE(constantTimeEquals("s3cret", "s3cret "));
    EXPECT_FALSE(constantTimeEquals("", "x"));
    EXPECT_FALSE(constantTimeEquals(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(LineText, DottedIpv4TextBecomesANumber)
{
    struct Case
    {
        const char* ip;
        uint32_t expected;
    };
    const Case cases[] = {
        {"127.0.0.1", 2130706433u}, {"0.0.0.0", 0u},     {"255.255.255.255", 4294967295u},
        {"10.1.2.3", 167838211u},   {"256.0.0.1", 0u},   {"1.2.3", 0u},
        {"1.2.3.4.5", 0u},          {"1.2.3.", 0u},      {"a.b.c.d", 0u},
        {"::1", 0u},                {"2001:db8::1", 0u}, {"", 0u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KavroServerConnection::convertIpToLong(c.ip), c.expected) << c.ip;
}
} // namespace
