#pragma once

// Raw body bytes that arrive in given segments, for tests of body readers
// without sockets.

#include "netext/framing/RawBodySource.h"

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace body_test
{
// Bytes arriving in the given segments: one readBytes call never returns
// more than what is left of the current segment, like a receive. Once all
// are read, the source ends as a connection would: the peer closes, the
// receive time-out runs out, or the connection is reset.
class SegmentSource : public RawBodySource
{
public:
    enum class End
    {
        Close,
        Timeout,
        Reset,
    };

    explicit SegmentSource(std::vector<std::string> segments, End end = End::Close)
        : m_segments(std::move(segments)), m_end(end)
    {
    }

    int readBytes(char* buffer, int64_t length) override
    {
        asks.push_back(length);
        if (!advance())
        {
            afterTheLast();
            return 0;
        }
        std::string& segment = m_segments[m_index];
        const size_t n = std::min<size_t>(static_cast<size_t>(length), segment.size() - m_offset);
        std::memcpy(buffer, segment.data() + m_offset, n);
        m_offset += n;
        return static_cast<int>(n);
    }

    int readByte() override
    {
        if (!advance())
        {
            afterTheLast();
            return -1;
        }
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

    // Raises what the connection would unless the peer closed.
    void afterTheLast() const
    {
        if (m_end == End::Timeout)
            throw Poco::TimeoutException();
        if (m_end == End::Reset)
            throw Poco::Net::ConnectionResetException();
    }

    std::vector<std::string> m_segments;
    End m_end;
    size_t m_index = 0;
    size_t m_offset = 0;
};
} // namespace body_test
