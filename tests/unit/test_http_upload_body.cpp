// Reading upload bodies from raw connection bytes: how much is asked for at a
// time, early closes, chunk framing, and that nothing of a following request
// is consumed.
#include "http/HttpUploadBody.h"

#include "netext/framing/ChunkedBodyReader.h"
#include "netext/framing/HttpFraming.h"
#include "segment_source.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

namespace
{
using body_test::SegmentSource;

struct PieceCounter
{
    int64_t total = 0;
    int calls = 0;
    UploadPieceCallback callback()
    {
        return [this](int n) {
            total += n;
            ++calls;
        };
    }
};
} // namespace

TEST(HttpUploadBody, AnnouncedLengthIsReadInBoundedPiecesAndNeverPastTheBody)
{
    SegmentSource source({std::string(20000, 'u') + "GET /ping HTTP/1.1\r\n\r\n"});
    PieceCounter pieces;
    EXPECT_EQ(readPlainUploadBody(source, 20000, pieces.callback()), 20000);
    EXPECT_EQ(pieces.total, 20000);
    const std::vector<int64_t> expectedAsks = {8192, 8192, 3616};
    EXPECT_EQ(source.asks, expectedAsks);
    EXPECT_EQ(source.rest(), "GET /ping HTTP/1.1\r\n\r\n");
}

TEST(HttpUploadBody, EarlyCloseAnswersWhatArrived)
{
    SegmentSource source({std::string(700, 'a'), std::string(300, 'b')});
    PieceCounter pieces;
    EXPECT_EQ(readPlainUploadBody(source, 20000, pieces.callback()), 1000);
    EXPECT_EQ(pieces.total, 1000);
    EXPECT_EQ(pieces.calls, 2);
}

TEST(HttpUploadBody, UnknownLengthReadsUntilClose)
{
    SegmentSource source({std::string(9000, 'a'), std::string(5, 'b')});
    PieceCounter pieces;
    EXPECT_EQ(readPlainUploadBody(source, -1, pieces.callback()), 9005);
    EXPECT_EQ(source.asks.front(), 8192);
    EXPECT_EQ(readPlainUploadBody(source, 0, pieces.callback()), 0);
}

TEST(HttpUploadBody, ChunkedBodyCountsPayloadOnlyAndStopsAtItsEnd)
{
    const std::string body = "5\r\nhello\r\n"
                             "1;ext=1\r\n!\r\n"
                             "1 \t;ext\r\n?\r\n" // blanks before an extension
                             "2A00\r\n" +
                             std::string(0x2A00, 'x') +
                             "\r\n"
                             "0\r\n"
                             "Trailer: x\r\n"
                             "\r\n";
    // Split at awkward places: inside a size line, inside data, inside CR LF.
    SegmentSource source({body.substr(0, 1), body.substr(1, 20), body.substr(21, 5000), body.substr(5021),
                          "POST /upload HTTP/1.1\r\n"});
    PieceCounter pieces;
    bool complete = false;
    EXPECT_EQ(readChunkedUploadBody(source, pieces.callback(), complete), 7 + 0x2A00);
    EXPECT_TRUE(complete);
    EXPECT_EQ(pieces.total, 7 + 0x2A00);
    EXPECT_EQ(source.rest(), "POST /upload HTTP/1.1\r\n");
    for (const int64_t ask : source.asks)
        EXPECT_LE(ask, kUploadPieceSize);
}

TEST(HttpUploadBody, ChunkedBodyClosedEarlyIsIncomplete)
{
    const char* bodies[] = {
        "10\r\nabc",          // inside data
        "3\r\nabc",           // before the CR LF after data
        "3\r\nabc\r",         // between its CR and LF
        "3\r\nabc\r\n0\r\n",  // before the final empty line
        "3\r\nabc\r\n0\r\nTrailer: x\r\n",
        "3\r\nabc\r\n1",      // inside a size line
    };
    for (const char* body : bodies)
    {
        SegmentSource source({body});
        PieceCounter pieces;
        bool complete = true;
        EXPECT_EQ(readChunkedUploadBody(source, pieces.callback(), complete), 3)
            << body;
        EXPECT_FALSE(complete) << body;
    }
}

// Every framing line ends with CR LF, a size is hex digits with an optional
// extension (blanks only before its ';'): anything else is refused where it
// is met, without waiting for more of the body (the source here has nothing
// more; a reader that waited would report an early close instead).
TEST(HttpUploadBody, BrokenChunkFramingIsRefusedAtOnce)
{
    const char* bodies[] = {
        "5\nhello\n0\n\n",           // bare LF after the size
        "5\r\nhello\n0\r\n\r\n",     // bare LF after the data
        "5\r\nhello\r\n0\r\n\n",     // bare LF as the final line
        "5\rhello\r\n",              // bare CR
        "5 \r\nhello\r\n0\r\n\r\n",  // blank after the size
        "5 \t\r\nhello\r\n",         // blanks with no extension after them
        " 5\r\nhello\r\n",           // blank before the size
        "0x5\r\nhello\r\n",
        "-5\r\nhello\r\n",
        "+5\r\nhello\r\n",
        "zz\r\n",
        "\r\n",                      // no size at all
        "3\r\nabcX\r\n",             // data longer than its size
        "5\r\nhelloXX0\r\n\r\n",
        "3 x\r\nabc\r\n",
        "FFFFFFFFFFFFFFFFF\r\n",     // beyond 63 bits
        "8000000000000000\r\n",
        "0\r\n folded: trailer\r\n\r\n",
        "0\r\nTrailer: x\n\r\n",
    };
    for (const char* body : bodies)
    {
        SegmentSource source({body});
        PieceCounter pieces;
        bool complete = false;
        EXPECT_THROW(readChunkedUploadBody(source, pieces.callback(), complete), RequestFramingException) << body;
    }
    SegmentSource endless({std::string(5000, '1')});
    PieceCounter pieces;
    bool complete = false;
    EXPECT_THROW(readChunkedUploadBody(endless, pieces.callback(), complete), RequestFramingException);
}

TEST(ChunkedBodyStream, ReadsTheBodyAndRaisesBrokenFramingToItsReader)
{
    {
        SegmentSource source({"5\r\nhello\r\n6;x=y\r\n world\r\n0\r\n\r\n", "GET / HTTP/1.1\r\n"});
        ChunkedBodyStream body(source);
        const std::string text((std::istreambuf_iterator<char>(body)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, "hello world");
        EXPECT_TRUE(body.ended());
        EXPECT_EQ(source.rest(), "GET / HTTP/1.1\r\n");
    }
    {
        SegmentSource source({"5\r\nhello\r\n6 \r\n world\r\n0\r\n\r\n"});
        ChunkedBodyStream body(source);
        char buffer[64];
        // Not a short read that looks like the whole body: the framing error itself.
        EXPECT_THROW(body.read(buffer, sizeof buffer), RequestFramingException);
        EXPECT_FALSE(body.ended());
    }
    {
        SegmentSource source({"5\r\nhel"});
        ChunkedBodyStream body(source);
        char buffer[64];
        body.read(buffer, sizeof buffer);
        EXPECT_EQ(body.gcount(), 3);
        EXPECT_FALSE(body.ended());
    }
}
