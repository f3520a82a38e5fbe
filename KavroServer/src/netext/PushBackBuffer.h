#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Bytes received from a socket ahead of its reader: a socket implementation
// fills it when someone looks at arrived bytes, and every later receive of
// the socket drains it first. Holds only what arrived, so that a waiting
// connection keeps no spare block.
class PushBackBuffer
{
public:
    bool empty() const { return m_start == m_bytes.size(); }
    std::size_t size() const { return m_bytes.size() - m_start; }
    std::string_view view() const { return std::string_view(m_bytes).substr(m_start); }

    // With the buffer empty: one receive(buffer, length) of up to capacity
    // bytes, whose result is returned (what it throws passes on, the buffer
    // staying empty). Bytes it returns are kept.
    template <typename Receive>
    int fill(int capacity, Receive receive)
    {
        m_bytes.resize(static_cast<std::size_t>(capacity > 0 ? capacity : 1));
        m_start = 0;
        int n = 0;
        try
        {
            n = receive(&m_bytes[0], static_cast<int>(m_bytes.size()));
        }
        catch (...)
        {
            clear();
            throw;
        }
        m_bytes.resize(static_cast<std::size_t>(n > 0 ? n : 0));
        m_bytes.shrink_to_fit();
        return n;
    }

    // Copies up to length of the kept bytes; take() also removes them.
    int copy(void* buffer, int length) const;
    int take(void* buffer, int length);

private:
    void clear();

    std::string m_bytes;
    std::string::size_type m_start = 0;
};
