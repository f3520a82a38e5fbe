// Reading upload bodies from raw connection bytes: how much is asked for at a
// time, early closes, chunk framing, and that nothing of a following request
// is consumed.
#include "http/HttpUploadBody.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{
// Bytes arriving in the given segments: one readBytes call never returns
// more than what is left of the current segment, like a receive.
class SegmentSource : public RawBodySource
{
public:
    explicit SegmentSource(std::vector<std::string> segments) : m_segments(std::move(segments)) {}

    int readBytes(char* buffer, int64_t length) override
    {
        asks.push_back(length);
        if (!advance())
            return 0;
        std::string& segment = m_segments[m_index];
        const size_t n = std::min<size_t>(static_cast<size_t>(length), segment.size() - m_offset);
        std::memcpy(buffer, segment.data() + m_offset, n);
        m_offset += n;
        return static_cast<int>(n);
    }

    int readByte() override
    {
        if (!advance())
            return -1;
        return static_cast<unsigned char>(m_segments[m_index][m_offset++]);
    }

    // What was not consumed.
    std::string rest()
    {
        std::string text;
        for (size_t i = m_index; i < m_segments.size(); ++i)
            text += m_segments[i].substr(i == m_index ? m_offset : 0);
        return text;
    }

    std::vector<int64_t> asks;

private:
    bool advance()
    {
        while (m_index < m_segments.size() && m_offset == m_segments[m_index].size())
        {
            ++m_index;
            m_offset = 0;
        }
        return m_index < m_segments.size();
    }

    std::vector<std::string> m_segments;
    size_t m_index = 0;
    size_t m_offset = 0;
};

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
    EXPECT_EQ(readChunkedUploadBody(source, pieces.callback(), complete), 6 + 0x2A00);
    EXPECT_TRUE(complete);
    EXPECT_EQ(pieces.total, 6 + 0x2A00);
    EXPECT_EQ(source.rest(), "POST /upload HTTP/1.1\r\n");
    for (const int64_t ask : source.asks)
        EXPECT_LE(ask, kUploadPieceSize);
}

TEST(HttpUploadBody, ChunkedBodyWithBareLineFeedsAndEarlyClose)
{
    {
        SegmentSource source({"3\nabc\n0\n\n"});
        PieceCounter pieces;
        bool complete = false;
        EXPECT_EQ(readChunkedUploadBody(source, pieces.callback(), complete), 3);
        EXPECT_TRUE(complete);
    }
    {
        SegmentSource source({"10\r\nabc"});
        PieceCounter pieces;
        bool complete = true;
        EXPECT_EQ(readChunkedUploadBody(source, pieces.callback(), complete), 3);
        EXPECT_FALSE(complete);
    }
    {
        SegmentSource source({"3\r\nabc\r\n0\r\n"}); // closed before the final empty line
        PieceCounter pieces;
        bool complete = true;
        EXPECT_EQ(readChunkedUploadBody(source, pieces.callback(), complete), 3);
        EXPECT_FALSE(complete);
    }
}

TEST(HttpUploadBody, MalformedChunkFramingIsRefused)
{
    const char* bodies[] = {
        "zz\r\n",
        "\r\n",
        "3\r\nabcX\r\n",
        "3 x\r\nabc\r\n",
        "FFFFFFFFFFFFFFFFF\r\n",
    };
    for (const char* body : bodies)
    {
        SegmentSource source({body});
        PieceCounter pieces;
        bool complete = false;
        EXPECT_THROW(readChunkedUploadBody(source, pieces.callback(), complete), Poco::DataFormatException) << body;
    }
    SegmentSource endless({std::string(5000, '1')});
    PieceCounter pieces;
    bool complete = false;
    EXPECT_THROW(readChunkedUploadBody(endless, pieces.callback(), complete), Poco::DataFormatException);
}
