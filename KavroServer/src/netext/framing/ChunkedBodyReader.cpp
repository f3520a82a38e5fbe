/*
 * Turns chunked-coded bytes from a RawBodySource into payload through a state machine that moves
 * from chunk-size line to chunk data, then to the CR LF after the data, and back again, until a
 * zero size leads into the trailer lines and the final empty line. read() drives the states and
 * returns as soon as one receive yields payload. readLine() collects each framing line and moves
 * the reader to Closed when the source ends early. ChunkedBodyStream's buffer calls read() on each
 * underflow, so the reader's exceptions pass through the stream's reads.
 */
#include "netext/framing/ChunkedBodyReader.h"

#include "netext/framing/HttpFraming.h"

#include <algorithm>

int ChunkedBodyReader::read(char* buffer, int64_t length)
{
    for (;;)
    {
        switch (m_state)
        {
        case State::Size:
        {
            if (!readLine())
                return 0;
            const int64_t size = parseChunkSizeLine(m_line);
            if (size < 0)
                throw RequestFramingException("Invalid chunk size line");
            m_left = size;
            // A size of 0 is the last chunk, so "0" goes straight to the trailer lines with no
            // data and no CR LF check after it.
            m_state = size > 0 ? State::Data : State::Trailer;
            break;
        }
        case State::Data:
        {
            // Capping the request at m_left keeps the next chunk-size line out of the payload:
            // with length 4096 and 10 bytes left, at most 10 are asked for.
            const int n = m_source.readBytes(buffer, std::min(length, m_left));
            // The source ending inside a chunk leaves the body incomplete, so the state becomes
            // Closed and ended() stays false.
            if (n <= 0)
            {
                m_state = State::Closed;
                return 0;
            }
            m_left -= n;
            if (m_left == 0)
                m_state = State::DataEnd;
            return n;
        }
        case State::DataEnd:
            if (!readLine())
                return 0;
            // Any byte between the data and its CR LF makes the line non-empty.
            if (!m_line.empty())
                throw RequestFramingException("Chunk data not followed by CR LF");
            m_state = State::Size;
            break;
        case State::Trailer:
            if (!readLine())
                return 0;
            // Trailer lines are read and dropped, and only the empty line ends the body.
            if (m_line.empty())
                m_state = State::Ended;
            else if (m_line[0] == ' ' || m_line[0] == '\t')
                throw RequestFramingException("Folded trailer line");
            break;
        case State::Ended:
        case State::Closed: return 0;
        }
    }
}

bool ChunkedBodyReader::readLine()
{
    m_line.clear();
    for (;;)
    {
        const int c = m_source.readByte();
        if (c < 0)
        {
            m_state = State::Closed;
            return false;
        }
        if (c == '\r')
        {
            const int next = m_source.readByte();
            if (next < 0)
            {
                m_state = State::Closed;
                return false;
            }
            if (next != '\n')
                throw RequestFramingException("Chunk framing line with a bare CR");
            return true;
        }
        if (c == '\n')
            throw RequestFramingException("Chunk framing line without CR LF");
        // The size is checked before the append, so a line of exactly MAX_LINE_LENGTH bytes passes
        // and one more byte throws.
        if (m_line.size() >= MAX_LINE_LENGTH)
            throw RequestFramingException("Chunk framing line too long");
        m_line += static_cast<char>(c);
    }
}

ChunkedBodyStream::Buffer::int_type ChunkedBodyStream::Buffer::underflow()
{
    if (gptr() < egptr())
        return traits_type::to_int_type(*gptr());
    // A return of 0 means either the body ended or the peer closed, and both become eof; callers
    // tell the two apart with ended().
    const int n = m_reader.read(m_data, sizeof m_data);
    if (n <= 0)
        return traits_type::eof();
    setg(m_data, m_data, m_data + n);
    return traits_type::to_int_type(*gptr());
}

ChunkedBodyStream::ChunkedBodyStream(RawBodySource& source) : std::istream(nullptr), m_body(source)
{
    // The istream base is built before m_body, so the buffer is attached only here, once it
    // exists.
    rdbuf(&m_body);
    // The reader's exception leaves the stream's reads instead of only
    // setting badbit.
    exceptions(std::ios::badbit);
}
