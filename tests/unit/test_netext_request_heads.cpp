// The rules for the first bytes of a request: which protocol a fresh
// connection's first bytes choose, whether they hold a whole request, and
// how long a head begun may take.
#include "netext/sniffing/FirstBytes.h"
#include "netext/deadlines/HeadDeadline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace
{
using namespace std::chrono_literals;
using FirstBytes::Protocol;

const char* name(Protocol protocol)
{
    switch (protocol)
    {
    case Protocol::Undecided: return "Undecided";
    case Protocol::Http: return "Http";
    case Protocol::WebSocket: return "WebSocket";
    case Protocol::Line: return "Line";
    }
    return "?";
}
} // namespace

TEST(FirstBytes, EveryPrefixOfARequestWaitsAndTheWholeDecides)
{
    struct Case
    {
        std::string request;
        Protocol whole;
        std::size_t decidedAt; // bytes after which the protocol is known
    };
    const std::vector<Case> cases = {
        {"GET /ping HTTP/1.1\r\n", Protocol::Http, 6},
        {"GET / HTTP/1.1\r\n", Protocol::Http, 6},
        {"GET /ws HTTP/1.1\r\n", Protocol::WebSocket, 7},
        {"GET /wx HTTP/1.1\r\n", Protocol::Http, 7},
        {"POST /upload HTTP/1.1\r\n", Protocol::Http, 5},
        {"PUT /x HTTP/1.1\r\n", Protocol::Http, 4},
        {"PATCH /x HTTP/1.1\r\n", Protocol::Http, 6},
        {"HEAD / HTTP/1.1\r\n", Protocol::Http, 5},
        {"DELETE / HTTP/1.1\r\n", Protocol::Http, 7},
        {"OPTIONS * HTTP/1.1\r\n", Protocol::Http, 8},
        {"CONNECT a:443 HTTP/1.1\r\n", Protocol::Http, 8},
        {"TRACE /ping HTTP/1.1\r\n", Protocol::Http, 6},
        // Line commands: a method needs its blank, and the line end decides.
        {"GETIP\r\n", Protocol::Line, 4},
        {"HI 0123\n", Protocol::Line, 2},
        {"PING 1\n", Protocol::Line, 2},
        {"PLOSS\n", Protocol::Line, 2},
        {"UPTIME\n", Protocol::Line, 1},
        {"DOWNLOAD 100\n", Protocol::Line, 2},
        {"ME x\n", Protocol::Line, 1},
        {"QUIT\n", Protocol::Line, 1},
        {"<policy-file-request/>", Protocol::Line, 1},
        {"OPTIONS\n", Protocol::Line, 8},
        {"GET\n", Protocol::Line, 4},
        {"G\n", Protocol::Line, 2},
        {"\x80\x01\x02", Protocol::Line, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.request);
        ASSERT_LE(c.decidedAt, FirstBytes::LONGEST);
        for (std::size_t k = 1; k <= c.request.size(); ++k)
        {
            const Protocol got = FirstBytes::classify(std::string_view(c.request).substr(0, k));
            const Protocol expected = k < c.decidedAt ? Protocol::Undecided : c.whole;
            EXPECT_EQ(name(got), std::string(name(expected))) << k << " bytes";
        }
    }
}

TEST(FirstBytes, WhatIsUndecidedWhenTheBytesEndIsALineUnlessAMethodAndItsBlankAreThere)
{
    EXPECT_EQ(FirstBytes::classify(""), Protocol::Undecided);
    const struct
    {
        const char* bytes;
        Protocol atEnd;
    } cases[] = {
        {"", Protocol::Line},         {"G", Protocol::Line},        {"GE", Protocol::Line},
        {"GET", Protocol::Line},      {"P", Protocol::Line},        {"POS", Protocol::Line},
        {"OPTIONS", Protocol::Line},  {"HEAD", Protocol::Line},
        // Only a WebSocket upgrade was still possible: an HTTP head either way.
        {"GET ", Protocol::Http},     {"GET /", Protocol::Http},    {"GET /w", Protocol::Http},
        {"GET /x", Protocol::Http},   {"GET /ws", Protocol::WebSocket},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(name(FirstBytes::atEnd(c.bytes)), std::string(name(c.atEnd)));
    }
}

TEST(FirstBytes, ARequestIsWholeOnlyWithItsLineEndOrTheEmptyLineOfAHeadThatAnnouncesNoBody)
{
    const struct
    {
        std::string bytes;
        bool whole;
    } cases[] = {
        {"PING 1\n", true},
        {"GETIP\r\n", true},
        {"UPLOAD 65536 300000 10\nuuuu", true},
        {"PING 1", false},
        {"PIN", false},
        {"G", false},
        {"GET /ping HTTP/1.1\r\nHost: a\r\n\r\n", true},
        {"GET /ping HTTP/1.1\nHost: a\n\n", true},
        {"GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", true},
        {"GET / HTTP/1.1\r\n\r\n", true},
        // A head cut short (the start of a burst of half-sent requests).
        {"GET /ping HTTP/1.1\r\nHost: 12", false},
        {"GET /ping HTTP/1.1\r\nHost: a\r\n", false},
        {"GET /ping HTTP/1.1\r\nHost: a\r\n\r", false},
        // A body is announced: its bytes are still to come.
        {"POST /upload HTTP/1.1\r\nContent-Length: 5\r\n\r\n", false},
        {"POST /upload HTTP/1.1\r\ncontent-LENGTH: 5\r\n\r\nabcde", false},
        {"POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", false},
        // Only the head's own fields count, not a name inside a value or a body.
        {"GET /ping HTTP/1.1\r\nX-Note: Content-Length: 5\r\n\r\n", true},
        {"GET /ping HTTP/1.1\r\nHost: a\r\n\r\nContent-Length: 5\r\n", true},
        {"GET /ping HTTP/1.1\r\nContent-Lengthy: 5\r\n\r\n", true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(FirstBytes::requestWhole(c.bytes), c.whole);
    }
}

TEST(FirstBytes, MarkupIsThePolicyRequestOnlyOnceWholeAndOtherAsSoonAsItLeavesIt)
{
    using FirstBytes::Markup;
    const std::string request = "<policy-file-request/>";
    for (std::size_t k = 0; k < request.size(); ++k)
        EXPECT_EQ(FirstBytes::classifyMarkup(request.substr(0, k)), Markup::Undecided) << k << " bytes";
    EXPECT_EQ(FirstBytes::classifyMarkup(request), Markup::PolicyRequest);
    EXPECT_EQ(FirstBytes::classifyMarkup(request + std::string(1, '\0')), Markup::PolicyRequest);
    EXPECT_EQ(FirstBytes::classifyMarkup(request + "PING 1\n"), Markup::PolicyRequest);
    for (const char* other : {"<hello/>", "<p\n", "<policy-file-request>", "<Policy", "<policy-file-request /"})
        EXPECT_EQ(FirstBytes::classifyMarkup(other), Markup::Other) << other;
}

TEST(HeadDeadline, EachReceiveGetsWhatIsLeftOfTheTimeFromTheFirstByte)
{
    const HeadDeadline::Clock::time_point first = HeadDeadline::Clock::now();
    const HeadDeadline deadline(first, 30000ms);
    struct Step
    {
        std::chrono::microseconds at;
        std::chrono::milliseconds left;
        bool passed;
    };
    // A byte a second leaves less and less; past the end a receive still
    // gets a millisecond (a zero time-out would wait for ever).
    const std::vector<Step> steps = {
        {0us, 30000ms, false},           {1000000us, 29000ms, false}, {29000000us, 1000ms, false},
        {29999500us, 1ms, false},        {29998500us, 2ms, false},    {30000000us, 1ms, true},
        {45000000us, 1ms, true},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.at.count());
        EXPECT_EQ(deadline.left(first + step.at), step.left);
        EXPECT_EQ(deadline.passed(first + step.at), step.passed);
    }
    EXPECT_EQ(deadline.at(), first + 30000ms);
}
