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
        clear();
        return append(capacity, receive);
    }

    // fill() that keeps the bytes already kept: the received ones follow them.
    template <typename Receive>
    int append(int capacity, Receive receive)
    {
        // Received into a block the thread keeps, then only what arrived is
        // copied: no block made, zeroed and shrunk for every request.
        std::string& block = receiveBlock();
        const std::size_t size = static_cast<std::size_t>(capacity > 0 ? capacity : 1);
        if (block.size() < size)
            block.resize(size);
        const int n = receive(&block[0], static_cast<int>(size));
        if (n > 0)
            m_bytes.append(block.data(), static_cast<std::size_t>(n));
        return n;
    }

    // Copies up to length of the kept bytes; take() also removes them.
    int copy(void* buffer, int length) const;
    int take(void* buffer, int length);

private:
    void clear();
    // The receive block of the calling thread.
    static std::string& receiveBlock();

    std::string m_bytes;
    std::string::size_type m_start = 0;
};
