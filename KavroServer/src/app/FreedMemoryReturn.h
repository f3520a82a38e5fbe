#pragma once

#include <cstddef>

// Gives memory that the allocator holds free back to the system after a
// burst. glibc's allocator keeps what a burst of connections freed (in the
// thread arenas of the threads that served them, between blocks still in
// use) resident for the next burst; malloc_trim() returns its whole free
// pages. A trim walks every arena under its lock, so it runs only once
// enough has been freed since the last one: the allocator's free bytes
// count the pages given back as well, so the measure is how far they have
// risen above their lowest since then.
class FreedMemoryReturn
{
public:
    // Free bytes that have to pile up before a trim.
    static constexpr std::size_t THRESHOLD = std::size_t(16) << 20;

    // Looks at the allocator's free bytes and trims when due; true when it trimmed.
    bool run();

    // The decision alone: with the allocator's free bytes now, is a trim due?
    bool due(std::size_t freeBytes);
    // A trim has just run; freeBytes: the allocator's free bytes after it.
    void trimmed(std::size_t freeBytes);

private:
    // The lowest free bytes seen since the last trim; before the first one,
    // as if everything had been in use.
    std::size_t m_lowest = 0;
};
