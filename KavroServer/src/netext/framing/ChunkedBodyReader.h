#pragma once

#include "netext/framing/RawBodySource.h"

#include <cstdint>
#include <istream>
#include <streambuf>
#include <string>

// Reads a chunked request body off the raw connection bytes, strictly: a
// chunk-size line is what parseChunkSizeLine() takes, chunk data is followed
// by CR LF right away, every framing line (trailer lines too) ends with CR LF
// and no trailer line begins with a blank. Anything else raises
// RequestFramingException at once, however much of the body is left. Nothing
// after the body's final empty line is consumed: a following request stays
// in the connection.
class ChunkedBodyReader
{
public:
    explicit ChunkedBodyReader(RawBodySource& source) : m_source(source) {}

    // Up to length (> 0) payload bytes, asking the source for no more than
    // that in one receive; 0 once the body has ended (ended()) or the peer
    // closed before its end.
    int read(char* buffer, int64_t length);

    // True once the body's final empty line has been read.
    bool ended() const { return m_state == State::Ended; }

    // The longest framing line taken (chunk size with its extensions, or a
    // trailer line).
    static constexpr std::size_t MAX_LINE_LENGTH = 4096;

private:
    enum class State
    {
        Size,    // at a chunk-size line
        Data,    // inside a chunk's data
        DataEnd, // at the CR LF after a chunk's data
        Trailer, // at a trailer line or the final empty line
        Ended,
        Closed // the peer closed before the end
    };

    // The next framing line without its CR LF; false when the peer closed
    // before the line ended.
    bool readLine();

    RawBodySource& m_source;
    State m_state = State::Size;
    int64_t m_left = 0; // of the current chunk's data
    std::string m_line;
};

// A chunked body as an input stream (see ChunkedBodyReader). Broken framing
// is not turned into a stream state: the stream rethrows the
// RequestFramingException to its reader, so that the request is refused
// rather than a part of its body taken for all of it.
class ChunkedBodyStream : public std::istream
{
public:
    explicit ChunkedBodyStream(RawBodySource& source);

    // True once the whole body has been read.
    bool ended() const { return m_body.ended(); }

private:
    class Buffer : public std::streambuf
    {
    public:
        explicit Buffer(RawBodySource& source) : m_reader(source) {}
        bool ended() const { return m_reader.ended(); }

    protected:
        int_type underflow() override;

    private:
        ChunkedBodyReader m_reader;
        char m_data[4096];
    };

    Buffer m_body;
};
