/*
 * Reads an outbound request's answer body through a std::streambuf, strictly by its framing.
 * underflow() refills m_buffer through fill(). For Content-Length, fill() reads up to m_left
 * bytes; for UntilClose, it reads until the source ends. For chunked bodies it calls
 * fillChunked(), which alternates size lines, chunk data and the CR LF after it, then reads the
 * trailer after the zero chunk. Once m_ended is set, every later read returns end of stream.
 */
#include "netext/httpserver/AnswerBodyStreamBuf.h"

#include "netext/framing/HttpFraming.h"

#include <Poco/Exception.h>
#include <Poco/Format.h>

#include <algorithm>

namespace
{
// The longest chunk-size line (extensions included) and trailer line read.
const std::size_t kMaxFramingLine = 4096;
// The most trailer lines read after the last chunk.
const int kMaxTrailerLines = 100;
// More digits could overflow the 64-bit size.
const std::size_t kMaxChunkSizeDigits = 15;
} // namespace

std::uint64_t answerChunkSize(const std::string& line)
{
    // The request's reading of a chunk-size line, and no more digits than
    // any sane answer needs.
    const int64_t size = parseChunkSizeLine(line);
    // Digits are the leading hexadecimal run, so "1a;x" counts 2; sixteen digits such as
    // "ffffffffffffffff" are refused, while fifteen stay below 2^60.
    const std::size_t digits = std::min(line.find_first_not_of("0123456789abcdefABCDEF"), line.size());
    if (size < 0 || digits > kMaxChunkSizeDigits)
        throw Poco::DataFormatException("invalid chunk size in the answer");
    return static_cast<std::uint64_t>(size);
}

// A chunked body starts with m_left 0, so the first fillChunked() reads a size line and expects no
// CR LF before it.
AnswerBodyStreamBuf::AnswerBodyStreamBuf(AnswerBodySource& source, Framing framing, std::uint64_t length)
    : m_source(source), m_framing(framing), m_left(framing == Framing::Length ? length : 0)
{
}

AnswerBodyStreamBuf::int_type AnswerBodyStreamBuf::underflow()
{
    if (gptr() < egptr())
        return traits_type::to_int_type(*gptr());
    const std::streamsize got = fill();
    if (got <= 0)
        return traits_type::eof();
    setg(m_buffer, m_buffer, m_buffer + got);
    return traits_type::to_int_type(*gptr());
}

std::streamsize AnswerBodyStreamBuf::fill()
{
    if (m_ended)
        return 0;
    switch (m_framing)
    {
    case Framing::Chunked:
        return fillChunked();
    case Framing::Length:
    {
        if (m_left == 0)
        {
            m_ended = true;
            return 0;
        }
        const int got = m_source.readSome(m_buffer, static_cast<int>(std::min<std::uint64_t>(kBufferSize, m_left)));
        if (got <= 0)
            throw Poco::IOException(Poco::format("the answer ended %?u bytes before its Content-Length", m_left));
        m_left -= static_cast<std::uint64_t>(got);
        return got;
    }
    case Framing::UntilClose:
        break;
    }
    // UntilClose: the body is whatever the source gives until it reports 0 or less.
    const int got = m_source.readSome(m_buffer, static_cast<int>(kBufferSize));
    if (got <= 0)
        m_ended = true;
    return std::max(got, 0);
}

std::streamsize AnswerBodyStreamBuf::fillChunked()
{
    if (m_left == 0)
    {
        // readLine(1) passes only a bare CR LF after chunk data: "\r\n" yields an empty line,
        // while "x\r\n" yields "x" and "xy\r\n" is too long, both throwing.
        if (m_inChunk && !readLine(1).empty())
            throw Poco::DataFormatException("chunk data in the answer not followed by CR LF");
        m_inChunk = false;
        m_left = answerChunkSize(readLine(kMaxFramingLine));
        if (m_left == 0)
        {
            // Up to 100 non-empty trailer lines are read and dropped; the 101st throws, and the
            // empty line ends the body.
            for (int lines = 0; !readLine(kMaxFramingLine).empty(); ++lines)
            {
                if (lines >= kMaxTrailerLines)
                    throw Poco::DataFormatException("the answer's trailer is too long");
            }
            m_ended = true;
            return 0;
        }
        m_inChunk = true;
    }
    const int got = m_source.readSome(m_buffer, static_cast<int>(std::min<std::uint64_t>(kBufferSize, m_left)));
    if (got <= 0)
        throw Poco::IOException("the answer ended inside a chunk");
    m_left -= static_cast<std::uint64_t>(got);
    return got;
}

std::string AnswerBodyStreamBuf::readLine(std::size_t maxLength)
{
    std::string line;
    for (;;)
    {
        const int c = m_source.nextByte();
        if (c == traits_type::eof())
            throw Poco::IOException("the answer ended inside its chunk framing");
        if (c == '\n')
            break;
        // One byte more than the longest line leaves room for its CR.
        if (line.size() > maxLength)
            throw Poco::DataFormatException("a chunk framing line of the answer is too long");
        line += static_cast<char>(c);
    }
    // A bare LF line end is refused, so "5\n" throws while "5\r\n" returns "5".
    if (line.empty() || line.back() != '\r')
        throw Poco::DataFormatException("a chunk framing line of the answer does not end in CR LF");
    line.pop_back();
    return line;
}
