// How the readers of a request head tell its fields by name: the body's
// framing fields, read alike by the first bytes' check, the loop's quick
// reader and the worker's head lines; the Connection options that keep a
// connection; the empty lines allowed before a request line.
#include "http/QuickHttpRequest.h"
#include "netext/framing/FieldNames.h"
#include "netext/sniffing/FirstBytes.h"
#include "netext/framing/HttpFraming.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
TEST(FieldNames, FramingNamesAreReadAlikeByEveryReaderOfTheHead)
{
    const struct
    {
        std::string name;
        bool framing;
    } cases[] = {
        {"Content-Length", true},
        {"content-length", true},
        {"CONTENT-LENGTH", true},
        {"Transfer-Encoding", true},
        {"transfer-ENCODING", true},
        // The blanks the worker's parser trims around a name.
        {"Content-Length ", true},
        {"Content-Length\t", true},
        {"Content-Length\v", true},
        {"Content-Length\f", true},
        {"Transfer-Encoding \t ", true},
        {" Content-Length", true},
        {"\tTransfer-Encoding", true},
        {"Content-Lengths", false},
        {"Content-Lengt", false},
        {"X-Content-Length", false},
        {"Content Length", false},
        {"Content-Length x", false},
        {"Transfer-Encoding-", false},
        {"", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE("[" + c.name + "]");
        EXPECT_EQ(isBodyFramingFieldName(c.name), c.framing);
        // A line that begins with a blank is a folded one, refused as such.
        const bool folded = c.name[0] == ' ' || c.name[0] == '\t';
        // The first bytes' check: a head that announces a body is not whole
        // before its body.
        const std::string post = "POST /upload HTTP/1.1\r\n" + c.name + ": 5\r\n\r\n";
        EXPECT_EQ(FirstBytes::requestWhole(post), !c.framing);
        // The loop's quick reader leaves such a head to the worker.
        const std::string ping = "GET /ping HTTP/1.1\r\nUser-Agent: t\r\n" + c.name + ": 5\r\n\r\n";
        EXPECT_EQ(readQuickHead(ping).has_value(), !c.framing && !folded);
        // The worker's head lines: an encoded word in a framing value is refused.
        EXPECT_EQ(hasStrictHeadLines("GET / HTTP/1.1\r\n" + c.name + ": =?5\r\n\r\n"), !c.framing && !folded);
    }
    EXPECT_TRUE(fieldNameIs(" Expect\t", "expect"));
    EXPECT_FALSE(fieldNameIs("Expects", "expect"));
}

TEST(FieldNames, AConnectionCloseOptionAnywhereClosesAndOnlyKeepAliveKeepsHttp10)
{
    const struct
    {
        bool http10;
        std::string options;
        bool keepAlive;
    } cases[] = {
        {false, "", true},
        {false, "keep-alive", true},
        {false, "Upgrade", true},
        {false, "close", false},
        {false, "CLOSE", false},
        {false, " \tClose \t", false},
        {false, "keep-alive, close", false},
        {false, "close, keep-alive", false},
        {false, "upgrade, close", false},
        {false, "te,close", false},
        {false, ",,close,", false},
        {false, "closed", true},
        {false, "not close", true},
        {true, "", false},
        {true, "close", false},
        {true, "Keep-Alive", true},
        {true, " keep-alive ", true},
        {true, "Upgrade, Keep-Alive", true},
        {true, "keep-alive, close", false},
        {true, "Upgrade", false},
        {true, "te", false},
        {true, "keep-alives", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE((c.http10 ? "HTTP/1.0 [" : "HTTP/1.1 [") + c.options + "]");
        EXPECT_EQ(asksKeepAlive(c.http10, c.options), c.keepAlive);
    }
}

TEST(FieldNames, OnlyWholeEmptyLinesUpToTheAllowedCountComeBeforeARequestLine)
{
    const struct
    {
        std::string bytes;
        int most;
        std::size_t empty;
    } cases[] = {
        {"", 4, 0},
        {"GET / HTTP/1.1\r\n", 4, 0},
        {"\r\nGET", 4, 2},
        {"\r\n\r\n\r\nGET", 4, 6},
        {"\r\n\r\n\r\n\r\n\r\n", 4, 8},
        {"\r\n\r\n", 1, 2},
        {"\r\n", 0, 0},
        {"\r", 4, 0},
        {"\r\n\r", 4, 2},
        {"\n\r\n", 4, 0},
        {"\r\r\n", 4, 0},
        {" \r\n", 4, 0},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(emptyLinesAhead(c.bytes, c.most), c.empty) << testing::PrintToString(c.bytes) << " " << c.most;
    }
}
} // namespace
