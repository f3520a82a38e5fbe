// The bounds of one outbound exchange: its deadline and the strict reading
// of an answer's body.
#include "netext/httpserver/AnswerBodyStreamBuf.h"
#include "netext/outbound/ExchangeDeadline.h"

#include <Poco/Exception.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <istream>
#include <string>

namespace
{
using Clock = ExchangeDeadline::Clock;

// An answer's bytes after its head, as the session would hand them out.
class TextSource : public AnswerBodySource
{
public:
    explicit TextSource(std::string text) : m_text(std::move(text)) {}
    int nextByte() override
    {
        // The byte goes through unsigned char so that a 0xFF byte comes back as 255 and is never
        // taken for eof (-1).
        return m_next < m_text.size() ? static_cast<unsigned char>(m_text[m_next++]) : std::char_traits<char>::eof();
    }
    int readSome(char* buffer, int length) override
    {
        // m_next only grows up to the text's size, so the subtraction cannot wrap; with 5 bytes
        // left and a length of 4096 this copies 5, and once every byte is handed out it returns 0.
        const std::size_t n = std::min(m_text.size() - m_next, static_cast<std::size_t>(length));
        m_text.copy(buffer, n, m_next);
        m_next += n;
        return static_cast<int>(n);
    }

private:
    std::string m_text;
    std::size_t m_next = 0;
};

// The whole body as a reader gets it; throws what the read threw.
std::string readBody(const std::string& bytes, AnswerBodyStreamBuf::Framing framing, std::uint64_t length = 0)
{
    TextSource source(bytes);
    AnswerBodyStreamBuf buffer(source, framing, length);
    std::istream in(&buffer);
    // With badbit in the mask, an exception thrown by the stream buffer's reads reaches the caller
    // as it was thrown instead of only setting badbit, so the tests can expect Poco exceptions
    // from malformed bodies.
    in.exceptions(std::ios::badbit);
    // The iterators read until the buffer reports eof, so the result holds exactly the bytes the
    // framing lets through.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
} // namespace

TEST(ExchangeDeadline, EachWaitIsTheStepOrWhatIsLeftAndNothingOnceEnded)
{
    const auto now = Clock::now();
    std::atomic<bool> cancelled{false};
    // The lambda reads the flag at each check, so setting cancelled after an ExchangeDeadline is
    // built still reaches it.
    const auto cancel = [&] { return cancelled.load(); };

    // The step limit while the end is far; what is left once it is near,
    // rounded up to whole milliseconds; a day when nothing bounds it.
    EXPECT_EQ(ExchangeDeadline(now + std::chrono::hours(1), Poco::Timespan(25, 0), cancel).nextWait(),
              Poco::Timespan(25, 0));
    // With a 2 s end and a 25 s step, what is left wins: just under 2 s, rounded up to whole
    // milliseconds, so it lies in (1 s, 2 s] and is a multiple of 1000 µs.
    const Poco::Timespan near = ExchangeDeadline(now + std::chrono::seconds(2), Poco::Timespan(25, 0), cancel).nextWait();
    EXPECT_LE(near, Poco::Timespan(2, 0));
    EXPECT_GT(near, Poco::Timespan(1, 0));
    EXPECT_EQ(near.totalMicroseconds() % 1000, 0);
    EXPECT_EQ(ExchangeDeadline(Clock::time_point::max(), Poco::Timespan(7, 0), cancel).nextWait(), Poco::Timespan(7, 0));
    // Timespan(1, 0, 0, 0, 0) is one day: with no end and a step of 0, the wait is a day.
    EXPECT_EQ(ExchangeDeadline(Clock::time_point::max(), 0, cancel).nextWait(), Poco::Timespan(1, 0, 0, 0, 0));

    // An end 1 ms in the past fails both calls with a time-out.
    const ExchangeDeadline passed(now - std::chrono::milliseconds(1), Poco::Timespan(25, 0), cancel);
    EXPECT_THROW(passed.nextWait(), Poco::TimeoutException);
    EXPECT_THROW(passed.throwIfEnded(), Poco::TimeoutException);

    const ExchangeDeadline open(now + std::chrono::hours(1), Poco::Timespan(25, 0), cancel);
    EXPECT_NO_THROW(open.throwIfEnded());
    cancelled = true;
    try
    {
        open.nextWait();
        ADD_FAILURE() << "a cancelled exchange waits no more";
    }
    catch (const Poco::TimeoutException&)
    {
        ADD_FAILURE() << "a cancel is no time-out";
    }
    catch (const Poco::Exception& e)
    {
        EXPECT_EQ(e.message(), "the outbound request was cancelled");
    }
}

TEST(AnswerBody, WellFramedBodiesReadWhole)
{
    using F = AnswerBodyStreamBuf::Framing;
    EXPECT_EQ(readBody("5\r\nhello\r\n6;name=value\r\n world\r\n0\r\n\r\n", F::Chunked), "hello world");
    // A space or tab may stand between the size and a ';' extension.
    EXPECT_EQ(readBody("5 ;a\r\nhello\r\n6\t;b=c\r\n world\r\n0 ;d\r\n\r\n", F::Chunked), "hello world");
    EXPECT_EQ(readBody("A\r\n0123456789\r\n0\r\nX-Trailer: 1\r\n\r\n", F::Chunked), "0123456789");
    // Bytes after the last chunk's blank line are left unread.
    EXPECT_EQ(readBody("0\r\n\r\nnot the body's", F::Chunked), "");
    EXPECT_EQ(readBody("hello, and more", F::Length, 5), "hello");
    EXPECT_EQ(readBody("", F::Length, 0), "");
    EXPECT_EQ(readBody("up to the end", F::UntilClose), "up to the end");
    const std::string large(100000, 'z');
    // 0x186a0 = 65536 + 32768 + 1536 + 160 = 100000, the length of large.
    EXPECT_EQ(readBody("186a0\r\n" + large + "\r\n0\r\n\r\n", F::Chunked), large);
}

TEST(AnswerBody, BodiesThatEndOtherwiseThanTheirFramingSaysThrow)
{
    using F = AnswerBodyStreamBuf::Framing;
    struct Case
    {
        const char* what;
        std::string bytes;
        F framing;
        std::uint64_t length;
    };
    const Case cases[] = {
        {"a chunk size of 16 digits", "0000000000000005\r\nhello\r\n0\r\n\r\n", F::Chunked, 0},
        {"a chunk size past the body", "123456789\r\nabc\r\n0\r\n\r\n", F::Chunked, 0},
        {"a chunk line ended by a bare LF", "5\nhello\r\n0\r\n\r\n", F::Chunked, 0},
        {"a blank after the chunk size", "5 \r\nhello\r\n0\r\n\r\n", F::Chunked, 0},
        {"a blank after the last chunk's size", "5\r\nhello\r\n0\t\r\n\r\n", F::Chunked, 0},
        {"a chunk size with 0x", "0x5\r\nhello\r\n0\r\n\r\n", F::Chunked, 0},
        {"a negative chunk size", "-5\r\nhello\r\n0\r\n\r\n", F::Chunked, 0},
        {"no chunk size", "\r\nhello\r\n0\r\n\r\n", F::Chunked, 0},
        {"chunk data not ended by CR LF", "5\r\nhelloX\r\n0\r\n\r\n", F::Chunked, 0},
        {"the end inside a chunk", "5\r\nhel", F::Chunked, 0},
        {"the end before the last chunk", "5\r\nhello\r\n", F::Chunked, 0},
        {"the end inside the trailer", "5\r\nhello\r\n0\r\nX-Trailer: 1\r\n", F::Chunked, 0},
        {"an endless chunk line", "5;" + std::string(10000, 'e') + "\r\nhello\r\n0\r\n\r\n", F::Chunked, 0},
        {"the end before the Content-Length", "hel", F::Length, 5},
    };
    for (const Case& c : cases)
    {
        // Each failing expectation names its case.
        SCOPED_TRACE(c.what);
        EXPECT_THROW(readBody(c.bytes, c.framing, c.length), Poco::Exception);
    }
}

TEST(AnswerBody, ChunkSizeLines)
{
    EXPECT_EQ(answerChunkSize("0"), 0u);
    EXPECT_EQ(answerChunkSize("fF"), 255u);
    EXPECT_EQ(answerChunkSize("10;a=b;c"), 16u);
    EXPECT_EQ(answerChunkSize("fffffffffffffff"), 0xfffffffffffffffu);
    EXPECT_EQ(answerChunkSize("a \t;x"), 10u);
    EXPECT_EQ(answerChunkSize("fffffffffffffff ;x"), 0xfffffffffffffffu); // blanks are not digits
    // Rejected are an empty line, no digits, a non-hex digit, blanks not followed by ';', a
    // leading blank, a CR, a sign and sixteen digits.
    for (const char* line : {"", ";x", "g", "1 ", " 1", "1\r", "+1", "ffffffffffffffff", "0000000000000001 ;x"})
    {
        SCOPED_TRACE(line);
        EXPECT_THROW(answerChunkSize(line), Poco::DataFormatException);
    }
}
