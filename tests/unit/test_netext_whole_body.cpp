// A request body read whole or refused: a body cut short by the client, one
// whose rest never comes and one longer than the reader takes are told from
// a whole one, however the bytes are split.
#include "netext/httpserver/WholeBody.h"

#include "netext/framing/HttpFraming.h"
#include "segment_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using body_test::SegmentSource;
using Outcome = WholeBody::Outcome;

namespace
{
// Framing for a body whose length is announced up front; only the kind and the length are set.
RequestBodyFraming lengthOf(int64_t length)
{
    RequestBodyFraming framing;
    framing.kind = RequestBodyFraming::Kind::Length;
    framing.length = length;
    return framing;
}

RequestBodyFraming chunked()
{
    RequestBodyFraming framing;
    framing.kind = RequestBodyFraming::Kind::Chunked;
    return framing;
}

// Every split of text into two receives, and text in one.
std::vector<std::vector<std::string>> splits(const std::string& text)
{
    // For a text of n bytes this gives n lists: the whole text, then each of the n−1 cuts into
    // two, so "abc" gives {"abc"}, {"a","bc"}, {"ab","c"}; an empty text gives only {""}.
    std::vector<std::vector<std::string>> all = {{text}};
    for (std::size_t at = 1; at < text.size(); ++at)
        all.push_back({text.substr(0, at), text.substr(at)});
    return all;
}
} // namespace

// Each case runs under every split of its bytes with a limit of 16, so the outcome must not depend
// on where one receive ends and the next begins.
TEST(WholeBody, EachWayABodyEndsIsToldApart)
{
    using End = SegmentSource::End;
    struct Case
    {
        const char* what;
        RequestBodyFraming framing;
        std::string bytes;
        // How the source behaves once its segments run out: Close and Reset give CutShort, Timeout
        // gives Stalled, unless the body was already whole.
        End end;
        Outcome outcome;
        std::string body;
    };
    // Chunk sizes are hex: 5 bytes "hello", then 3 bytes "-12" whose size line carries spaces and
    // an extension, then the zero chunk and the closing empty line, 8 bytes in all.
    const std::string chunks = "5\r\nhello\r\n3 ;x\r\n-12\r\n0\r\n\r\n";
    // At the limit of 16, a body of 16 bytes is whole and 17 is too long; hex "10" is a 16-byte
    // chunk, and one more 1-byte chunk makes 17, so the limit is held against the sum, not each
    // chunk. With default framing the request line is not taken as body.
    const Case cases[] = {
        {"length, whole", lengthOf(8), "hello-12", End::Close, Outcome::Whole, "hello-12"},
        {"length, whole, then the connection stalls", lengthOf(8), "hello-12", End::Timeout, Outcome::Whole,
         "hello-12"},
        {"length, 5 of 12 then closed", lengthOf(12), "hello", End::Close, Outcome::CutShort, ""},
        {"length, 5 of 12 then reset", lengthOf(12), "hello", End::Reset, Outcome::CutShort, ""},
        {"length, 5 of 12 then nothing", lengthOf(12), "hello", End::Timeout, Outcome::Stalled, ""},
        {"length, nothing at all", lengthOf(10), "", End::Close, Outcome::CutShort, ""},
        {"length, at the limit", lengthOf(16), std::string(16, 'v'), End::Close, Outcome::Whole,
         std::string(16, 'v')},
        {"length, one past the limit", lengthOf(17), std::string(17, 'v'), End::Close, Outcome::TooLong, ""},
        {"no framing: empty", RequestBodyFraming(), "GET / HTTP/1.1\r\n", End::Close, Outcome::Whole, ""},
        {"chunked, whole", chunked(), chunks, End::Close, Outcome::Whole, "hello-12"},
        {"chunked, whole, then the connection stalls", chunked(), chunks, End::Timeout, Outcome::Whole, "hello-12"},
        {"chunked, closed before the last chunk", chunked(), "5\r\nhello\r\n", End::Close, Outcome::CutShort, ""},
        {"chunked, closed inside a chunk", chunked(), "5\r\nhel", End::Close, Outcome::CutShort, ""},
        {"chunked, closed before the final empty line", chunked(), "5\r\nhello\r\n0\r\n", End::Close,
         Outcome::CutShort, ""},
        {"chunked, reset before the last chunk", chunked(), "5\r\nhello\r\n", End::Reset, Outcome::CutShort, ""},
        {"chunked, stalled before the last chunk", chunked(), "5\r\nhello\r\n", End::Timeout, Outcome::Stalled, ""},
        {"chunked, at the limit", chunked(), "10\r\n" + std::string(16, 'v') + "\r\n0\r\n\r\n", End::Close,
         Outcome::Whole, std::string(16, 'v')},
        {"chunked, one past the limit in two chunks", chunked(),
         "10\r\n" + std::string(16, 'v') + "\r\n1\r\nv\r\n0\r\n\r\n", End::Close, Outcome::TooLong, ""},
    };
    for (const Case& c : cases)
    {
        for (const std::vector<std::string>& segments : splits(c.bytes))
        {
            // Names the case and the size of the first receive, so a failure points at the split
            // that broke it.
            SCOPED_TRACE(std::string(c.what) + ", first receive " + std::to_string(segments.front().size()));
            SegmentSource source(segments, c.end);
            const WholeBody body = readWholeBody(source, c.framing, 16);
            EXPECT_EQ(body.outcome, c.outcome);
            EXPECT_EQ(body.bytes, c.body);
        }
    }
}

// The reader stops where the body ends, so rest() keeps the next request for its own parse, also
// when body and request arrive in one receive.
TEST(WholeBody, NothingPastTheBodyIsReadAndTooLongIsNotReadOn)
{
    SegmentSource length({"hello", "GET / HTTP/1.1\r\n"});
    EXPECT_EQ(readWholeBody(length, lengthOf(5), 16).bytes, "hello");
    EXPECT_EQ(length.rest(), "GET / HTTP/1.1\r\n");

    SegmentSource chunks({"5\r\nhello\r\n0\r\n\r\nGET / HTTP/1.1\r\n"});
    EXPECT_EQ(readWholeBody(chunks, chunked(), 16).bytes, "hello");
    EXPECT_EQ(chunks.rest(), "GET / HTTP/1.1\r\n");

    // An announced length past the limit is refused before a byte is read.
    SegmentSource announced({std::string(100, 'v')});
    EXPECT_EQ(readWholeBody(announced, lengthOf(100), 16).outcome, Outcome::TooLong);
    // No receive was ever asked for, since the announced 100 is checked against the limit of 16
    // first.
    EXPECT_TRUE(announced.asks.empty());
}

TEST(WholeBody, BrokenChunkFramingIsRaisedAndRefusalsAreAnswered)
{
    // A space after the size with no extension after it, unlike "3 ;x" above, is refused by
    // throwing rather than by an outcome.
    SegmentSource source({"5 \r\nhello\r\n0\r\n\r\n"});
    EXPECT_THROW(readWholeBody(source, chunked(), 16), RequestFramingException);

    // Each refusal maps to an HTTP status: cut short to 400, stalled to 408, too long to 413.
    EXPECT_EQ(wholeBodyRefusal(Outcome::CutShort), Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
    EXPECT_EQ(wholeBodyRefusal(Outcome::Stalled), Poco::Net::HTTPResponse::HTTP_REQUEST_TIMEOUT);
    EXPECT_EQ(wholeBodyRefusal(Outcome::TooLong), Poco::Net::HTTPResponse::HTTP_REQUESTENTITYTOOLARGE);
}
