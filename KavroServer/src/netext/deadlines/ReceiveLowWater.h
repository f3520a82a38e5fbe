#pragma once

// Owns a socket's low-water mark for reading. While it is raised, a receive
// waits for that many bytes (or the end of the stream, or its time-out) and
// a poll reports the socket readable only once they have arrived: a waiter
// for a known number of bytes is not woken by each of them. Whoever reads
// the socket afterwards must be told of every byte (a line of three bytes,
// a body's last byte), so the mark is back at one byte when the owner
// lowers it and, at the latest, when the owner ends. The descriptor must
// outlive the owner (or be lowered before it closes).
class ReceiveLowWater
{
public:
    explicit ReceiveLowWater(int descriptor) : m_descriptor(descriptor) {}
    // Raised to bytes at once.
    ReceiveLowWater(int descriptor, int bytes);
    ~ReceiveLowWater() { lower(); }

    ReceiveLowWater(const ReceiveLowWater&) = delete;
    ReceiveLowWater& operator=(const ReceiveLowWater&) = delete;

    // Sets the mark to bytes (more than one); false, with the mark as it
    // was, when the socket refuses.
    bool raise(int bytes);
    // Back to one byte, if raised.
    void lower();
    // The mark as set through this owner: 1 when not raised.
    int bytes() const { return m_bytes; }

private:
    const int m_descriptor;
    int m_bytes = 1;
};
