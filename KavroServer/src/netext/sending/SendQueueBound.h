#pragma once

#include <cstdint>

// An upper bound of the bytes in one socket's send queue: what was sent
// since the kernel last told the queue's length. While it is low enough the
// kernel need not be asked.
class SendQueueBound
{
public:
    // Bytes handed to the kernel for the socket.
    void sent(int64_t bytes);
    // True when at most limit bytes wait in the queue of descriptor; asks the
    // kernel (SIOCOUTQ) only when the bound is above limit.
    bool within(int limit, int descriptor);
    // Bytes went out unseen: the next within() asks the kernel.
    void forget() { m_bound = UNKNOWN; }

private:
    static constexpr int64_t UNKNOWN = INT64_MAX / 2;
    // A fresh socket has sent nothing.
    int64_t m_bound = 0;
};
