#pragma once

// The allocator's background thread, which returns freed memory to the
// system (see FreedMemoryReturn.cpp). jemalloc stops it in the child of a
// fork, so a daemon, which forks after the allocator has started, would
// return memory only while its threads allocate, and then on those threads.
// Both functions do nothing under another allocator (the sanitizer builds).
namespace AllocatorBackgroundThread
{
// True while the background thread runs.
bool running();
// Starts it again when the allocator's options ask for it (MALLOC_CONF may
// have turned it off); true when it runs afterwards.
bool resume();
} // namespace AllocatorBackgroundThread
