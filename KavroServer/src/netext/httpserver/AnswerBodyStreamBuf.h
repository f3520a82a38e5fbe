#pragma once

#include <cstdint>
#include <streambuf>
#include <string>

// Where an answer's body comes from: the bytes after its head.
class AnswerBodySource
{
public:
    virtual ~AnswerBodySource() = default;
    // The next byte, or std::char_traits<char>::eof() at the stream's end.
    virtual int nextByte() = 0;
    // Up to length bytes into buffer: their count, 0 at the stream's end.
    virtual int readSome(char* buffer, int length) = 0;
};

// The body of an answer to an outbound request, read strictly by its
// framing. The body ends where its framing says; anything else is an error
// that the read throws (a stream over this buffer turns it into its bad
// state, or rethrows it when asked to): for a chunked body a chunk line that
// is not hexadecimal digits with an optional ";" extension ended by CR LF, a
// size past 15 digits, chunk data not followed by CR LF, and the stream's end
// before the last chunk and its trailer; for a body of a known length the
// stream's end before that length. Errors of the source pass through as they
// are (a time-out, a cancel).
class AnswerBodyStreamBuf : public std::streambuf
{
public:
    enum class Framing
    {
        Chunked,
        Length,    // Content-Length
        UntilClose // neither: the body ends with the stream
    };

    // length: the body's length for Framing::Length.
    AnswerBodyStreamBuf(AnswerBodySource& source, Framing framing, std::uint64_t length = 0);

    AnswerBodyStreamBuf(const AnswerBodyStreamBuf&) = delete;
    AnswerBodyStreamBuf& operator=(const AnswerBodyStreamBuf&) = delete;

protected:
    int_type underflow() override;

private:
    // The next piece of the body into m_buffer: its length, 0 at the body's end.
    std::streamsize fill();
    std::streamsize fillChunked();
    // One line of chunk framing without its CR LF, at most maxLength bytes.
    std::string readLine(std::size_t maxLength);

    static constexpr std::size_t kBufferSize = 8192;

    AnswerBodySource& m_source;
    const Framing m_framing;
    std::uint64_t m_left;       // of the body (Length) or of the current chunk (Chunked)
    bool m_inChunk = false;     // chunk data was read: its CR LF comes next
    bool m_ended = false;
    char m_buffer[kBufferSize];
};

// The size an answer's chunk-size line (without its CR LF) announces, read
// as parseChunkSizeLine() reads a request's, with at most 15 digits. Throws
// Poco::DataFormatException for any other line.
std::uint64_t answerChunkSize(const std::string& line);
