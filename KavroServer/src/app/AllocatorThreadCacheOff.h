#pragma once

// While it lives, the calling thread allocates without the allocator's
// per-thread cache. A thread that serves one connection for the connection's
// whole life (a line-protocol or WebSocket session) mostly waits, and the
// cache it would keep meanwhile (freed blocks held for reuse and the cache's
// own slots: about 70 KiB measured per thread, with 5,000 such sessions)
// would cost each connection several times what the rest of it holds. The
// cache comes back when the object ends, for the thread's next task. Does
// nothing under another allocator (the sanitizer builds).
class AllocatorThreadCacheOff
{
public:
    AllocatorThreadCacheOff();
    ~AllocatorThreadCacheOff();

    AllocatorThreadCacheOff(const AllocatorThreadCacheOff&) = delete;
    AllocatorThreadCacheOff& operator=(const AllocatorThreadCacheOff&) = delete;

    // Whether the calling thread allocates with its cache now.
    static bool cacheOn();

private:
    // The cache was on when the object was made (it is put back only then).
    bool m_wasOn = false;
};
